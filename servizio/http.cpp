#include "servizio/http.hpp"

#include "servizio/attese.hpp"
#include "servizio/connessioni.hpp"
#include "servizio/corpo_in_arrivo.hpp"
#include "servizio/file_anonimi.hpp"
#include "servizio/lettura.hpp"
#include "servizio/sorveglianza.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <system_error>
#include <thread>
#include <vector>

namespace tessivar::servizio {
namespace {

using Canale = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

constexpr std::size_t eventi_in_coda = 64;  // a stream further behind than this is closed
constexpr std::chrono::seconds attesa_fotografia{30};  // a snapshot whose build has not started by then: 503
constexpr std::chrono::seconds attesa_posto{30};  // a request that finds no place among its account's by then: 429 (503 when stopping)
// After the drain, connections still open are closed; their tasks, the snapshot builds and the storage's own
// threads end within this, or the process exits anyway (status 1).
constexpr std::chrono::seconds attesa_fine_compiti{10};
constexpr std::chrono::seconds attesa_congedo{10};        // a refused body is drained this long at most
constexpr std::size_t scarto_massimo = corpo_massimo + (8 << 20);  // and this much of it
// At the connection cap, or out of descriptors, accepting pauses until a connection closes, or this long at most
// (descriptors may also come back from elsewhere).
constexpr std::chrono::milliseconds pausa_accettazione{100};
constexpr std::size_t descrittori_riservati = 64;  // kept for the storage, the provider's keys and the rest
constexpr std::size_t corpo_grande = 1 << 20;      // past this, the memory a body's handling took goes back at once
constexpr std::size_t costruzioni_massime = 4;     // snapshot builds at once, one per account

std::optional<std::string> intestazione(const http::request<http::string_body>& req, std::string_view nome) {
    auto i = req.find(nome);
    if (i == req.end()) return std::nullopt;
    return std::string(i->value());
}

Richiesta converti(http::request<http::string_body>& req) {
    Richiesta r;
    r.metodo = std::string(req.method_string());
    auto target = req.target();
    r.percorso = std::string(target.substr(0, target.find('?')));
    r.autorizzazione = intestazione(req, "Authorization").value_or("");
    r.dispositivo = intestazione(req, "X-Dispositivo");
    r.if_none_match = intestazione(req, "If-None-Match");
    return r;
}

template <class F>
asio::awaitable<std::invoke_result_t<F>> sul_pool(asio::thread_pool& pool, F f) {
    auto esito = co_await asio::co_spawn(
        pool, [f = std::move(f)]() -> asio::awaitable<std::invoke_result_t<F>> { co_return f(); }, asio::use_awaitable);
    co_return esito;
}

// A comment line into a quiet stream's channel every `intervallo_commento`; the channel closed when the stream's
// token expires (the client comes back with a fresh one). Ends when the channel closes.
asio::awaitable<void> batti_tempo(std::shared_ptr<asio::steady_timer> quiete, std::shared_ptr<Canale> canale,
                                  std::chrono::system_clock::time_point fine) {
    while (canale->is_open()) {
        auto resta =
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(fine - std::chrono::system_clock::now());
        if (resta <= std::chrono::steady_clock::duration::zero()) {
            canale->close();
            co_return;
        }
        quiete->expires_after(std::min<std::chrono::steady_clock::duration>(intervallo_commento, resta));
        auto [annullato] = co_await quiete->async_wait(senza_eccezioni);
        if (annullato) co_return;
        (void)canale->try_send(boost::system::error_code{}, std::string(":\n"));  // a full queue needs no comment
    }
}

const Risposta troppe{429, "{\"errore\":\"troppe_richieste\"}", {}};  // past the account's requests in flight
const Risposta occupato{503, "{\"errore\":\"occupato\"}", {}};         // past a wait for room
// A request that found no place among its account's: the account's doing, or the server stopping, which the
// clients take, as any 5xx, for a server to come back to later.
const Risposta& senza_posto(const Contesto& ctx) { return ctx.fermo ? occupato : troppe; }

// One event stream: "novita" events as they are announced, a comment line when quiet, closed on revocation, and
// as soon as its client goes (else it would keep its connection until a comment line found the socket gone).
asio::awaitable<void> eventi(beast::tcp_stream& stream, Richiesta richiesta, unsigned versione, Contesto& ctx,
                             Voce& voce) {
    auto esito = co_await sul_pool(ctx.pool, [&] { return ctx.servizio.ammetti_eventi(richiesta); });
    if (auto* rifiuto = std::get_if<Risposta>(&esito)) {
        co_await scrivi(stream, *rifiuto, versione, false);
        co_return;
    }
    const auto& abbonato = std::get<Abbonato>(esito);
    auto ex = co_await asio::this_coro::executor;
    auto canale = std::make_shared<Canale>(ex, eventi_in_coda);
    auto iscrizione = ctx.bacheca.iscrivi(
        {abbonato.conto, abbonato.dispositivo,
         [canale](std::string testo) { return canale->try_send(boost::system::error_code{}, std::move(testo)); },
         [canale] { canale->close(); }});
    voce.chiudi_flusso = [canale] { canale->close(); };
    if (ctx.fermo) canale->close();  // a shutdown that came before the line above

    if (!co_await sul_pool(ctx.pool, [&] { return ctx.servizio.ancora_attivo(abbonato); })) {
        const Risposta revocato{403, "{\"errore\":\"dispositivo\"}", {}};
        co_await scrivi(stream, revocato, versione, false);
        co_return;
    }

    std::string testo =
        "HTTP/1.1 200 OK\r\nServer: tessivar-sync\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "Connection: close\r\n\r\n:\n";
    // The comment lines come through the same channel as the events, so that no race can drop an event.
    auto fine = std::chrono::system_clock::from_time_t(static_cast<std::time_t>(abbonato.scadenza));
    auto quiete = std::make_shared<asio::steady_timer>(ex);
    asio::co_spawn(ex, batti_tempo(quiete, canale, fine), asio::detached);
    // A stream's client sends nothing after its request: anything readable is its end (or a stray request).
    Sorveglianza guardia(stream.socket(), [canale] { canale->close(); });
    for (;;) {
        stream.expires_after(attesa_scrittura);
        auto [errore, _] = co_await asio::async_write(stream, asio::buffer(testo), senza_eccezioni);
        if (errore) break;
        auto [chiuso, evento] = co_await canale->async_receive(senza_eccezioni);
        if (chiuso) break;
        testo = std::move(evento);
    }
    canale->close();
    quiete->cancel();
    stream.close();
}

// After a refusal that leaves a body unread: stop sending, then read and drop what the peer still sends, within
// bounds of bytes and time, so that a reset does not take the answer away before the peer has read it. The answer
// is out, so at the connection cap such a connection is the first to close for a newcomer.
asio::awaitable<void> congeda(beast::tcp_stream& stream, Contesto& ctx, const std::shared_ptr<Voce>& voce) {
    boost::system::error_code ignorato;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignorato);
    entra_in_fase(ctx, voce, Fase::congedo);
    std::array<char, 16 * 1024> scarto;
    std::size_t letti = 0;
    stream.expires_after(attesa_congedo);
    while (letti < scarto_massimo) {
        auto [errore, n] = co_await stream.async_read_some(asio::buffer(scarto), senza_eccezioni);
        if (errore) break;
        letti += n;
    }
    entra_in_fase(ctx, voce, Fase::altro);
    stream.close();
}

// A snapshot, asked for with a valid token: queued for its account's next build (see fotografie.hpp) until it is
// built or its client leaves (false: the connection ends); one whose build has not started within
// `attesa_fotografia` is answered 503, one whose build has is answered from it. The account's place among its
// requests in flight is given back once the answer is built: writing it holds no memory, and it counts among the
// account's answers being written instead, which are bounded (`Contesto::lettori`).
asio::awaitable<bool> fotografia(beast::tcp_stream& stream, const Ammesso& ammesso, Permesso posto, unsigned versione,
                                 bool resta, Contesto& ctx, const std::shared_ptr<Voce>& voce) {
    auto attesa = std::make_shared<AttesaFotografia>(co_await asio::this_coro::executor);
    attesa->sveglia.expires_after(attesa_fotografia);
    const auto& conto = ammesso.identita.soggetto;
    ctx.fotografie.accoda(conto, [&servizio = ctx.servizio, ammesso] {
        Richiesta r;
        r.metodo = "GET";
        r.percorso = "/v1/fotografia";
        return servizio.gestisci(ammesso, r);
    }, attesa);
    bool sorvegliata = true;
    auto segnale = std::make_shared<bool>(false);  // the watch has spoken: read on this strand only
    Sorveglianza guardia(stream.socket(), [attesa, segnale] {
        *segnale = true;
        attesa->sveglia.cancel();
    });
    std::shared_ptr<const Fotografia> fatta;
    for (;;) {
        if ((fatta = ctx.fotografie.ritira(conto, attesa, false))) break;
        if (*segnale && sorvegliata) {
            sorvegliata = false;
            if (!cliente_presente(stream.socket())) {
                ctx.fotografie.ritira(conto, attesa, true);
                co_return false;
            }
            // A request sent ahead: it waits its turn, and the watch ends here.
        }
        if (std::chrono::steady_clock::now() >= attesa->sveglia.expiry()) {
            if ((fatta = ctx.fotografie.ritira(conto, attesa, true))) break;
            if (!attesa->presa) co_return co_await scrivi(stream, occupato, versione, resta);
            // Its build runs: the answer is on its way, as for any request in flight.
            attesa->sveglia.expires_at(std::chrono::steady_clock::time_point::max());
            continue;
        }
        (void)co_await attesa->sveglia.async_wait(senza_eccezioni);
    }
    posto.reset();
    if (sorvegliata) {
        boost::system::error_code ignorato;
        stream.socket().cancel(ignorato);  // the watch
    }
    // Closed, when its turn comes, on its strand and only while it is still written.
    auto in_scrittura = std::make_shared<bool>(true);
    auto lettore = ctx.lettori.entra(conto, [voce, in_scrittura] {
        asio::post(voce->filo, [voce, in_scrittura] {
            if (!*in_scrittura || !voce->stream) return;
            boost::system::error_code ignorato;
            voce->stream->socket().shutdown(tcp::socket::shutdown_both, ignorato);
            voce->stream->cancel();
        });
    });
    bool scritta;
    if (fatta->file)
        scritta = co_await scrivi_file(stream, fatta->risposta, *fatta->file, versione, resta);
    else
        scritta = co_await scrivi(stream, fatta->risposta, versione, resta);
    *in_scrittura = false;
    co_return scritta;
}

// One open connection counted while it lasts; its end wakes a paused accept loop.
struct Presenza {
    Contesto& ctx;
    ~Presenza() {
        ctx.aperte.fetch_sub(1);
        risveglia_accettazione(ctx);
    }
};

// A request let in on its headers, or the answer that refuses it: checked here at once when that needs neither the
// storage nor the provider, else on the pool.
asio::awaitable<std::variant<Risposta, Ammesso>> ammetti(Contesto& ctx, const Richiesta& richiesta) {
    if (auto esito = ctx.servizio.ammetti_subito(richiesta)) co_return std::move(*esito);
    co_return co_await sul_pool(ctx.pool, [&] { return ctx.servizio.ammetti_richiesta(richiesta); });
}

// A place among the account's requests in flight: at once, or once one of them ends, waiting in the account's
// queue (see RichiesteInVolo). Meanwhile the request may give way to a newcomer at the connection cap. None when
// the queue is full, after `attesa_posto`, when it gave way, or when the server is stopping: the request is then
// answered `senza_posto`.
asio::awaitable<Permesso> posto_per(Contesto& ctx, const std::shared_ptr<Voce>& voce, const std::string& conto) {
    if (auto posto = ctx.in_volo.entra(conto)) co_return posto;
    auto risveglio = std::make_shared<Risveglio>(co_await asio::this_coro::executor);
    auto attesa = ctx.in_volo.accoda(conto, risveglio->sveglia());
    if (!attesa) co_return nullptr;
    bool ceduta = false;
    voce->cedi = [&ceduta, sveglia = risveglio->sveglia()] {
        ceduta = true;
        sveglia();
    };
    bool in_fase = entra_in_fase(ctx, voce, Fase::posto);
    for (auto fine = std::chrono::steady_clock::now() + attesa_posto;
         in_fase && !attesa->finita && !ceduta && !ctx.fermo && std::chrono::steady_clock::now() < fine;) {
        co_await risveglio->dormi(fine);
    }
    entra_in_fase(ctx, voce, Fase::altro);
    voce->cedi = nullptr;
    auto posto = ctx.in_volo.lascia(conto, attesa);
    // Given a place just as it was chosen to give way: another is chosen.
    if (posto && ceduta) risveglia_accettazione(ctx);
    co_return posto;
}

const Risposta troppo{413, "{\"errore\":\"corpo\"}", {}};  // a body past its path's cap

// A request's answer, written as the connection's last or not: false when the connection ends after it (the client's
// wish, the shutdown, a failed write). `rispondibile` is false while it is written.
asio::awaitable<bool> rispondi(beast::tcp_stream& stream, Contesto& ctx, const Risposta& risposta, unsigned versione,
                               bool resta, bool& rispondibile) {
    resta = resta && !ctx.fermo;
    rispondibile = false;
    // The awaits of these functions stand alone: GCC 12 may resume a coroutine in a frame gone wrong after a
    // co_await that is an operand of || or &&.
    bool scritta = co_await scrivi(stream, risposta, versione, resta);
    if (!scritta || !resta) co_return false;
    rispondibile = true;
    co_return true;
}

// Refuses a request whose body may still come: the answer, then the body drained; the connection ends.
asio::awaitable<void> rifiuta(beast::tcp_stream& stream, Contesto& ctx, const std::shared_ptr<Voce>& voce,
                              const Risposta& risposta, unsigned versione, bool& rispondibile) {
    rispondibile = false;
    co_await scrivi(stream, risposta, versione, false);
    co_await congeda(stream, ctx, voce);
}

// A snapshot: the token first, so that nobody without one waits for a snapshot or holds a place in its queue.
// False when the connection ends.
asio::awaitable<bool> richiesta_fotografia(beast::tcp_stream& stream, Contesto& ctx, const std::shared_ptr<Voce>& voce,
                                           const Richiesta& richiesta, unsigned versione, bool resta,
                                           bool& rispondibile) {
    auto esito = co_await ammetti(ctx, richiesta);
    Permesso posto;
    if (auto* ammesso = std::get_if<Ammesso>(&esito)) {
        posto = co_await posto_per(ctx, voce, ammesso->identita.soggetto);
    }
    bool avanti;
    if (auto* rifiuto = std::get_if<Risposta>(&esito)) {
        avanti = co_await rispondi(stream, ctx, *rifiuto, versione, resta, rispondibile);
    } else if (!posto) {
        avanti = co_await rispondi(stream, ctx, senza_posto(ctx), versione, false, rispondibile);
    } else {
        resta = resta && !ctx.fermo;
        rispondibile = false;
        bool scritta = co_await fotografia(stream, std::get<Ammesso>(esito), std::move(posto), versione, resta, ctx, voce);
        avanti = scritta && resta;
        rispondibile = avanti;
    }
    co_return avanti;
}

// A request with no body to keep out: the check and the handling in one visit to the blocking pool, unless the
// account has no place free among its requests in flight; then the handling waits for one, off the pool. False
// when the connection ends.
asio::awaitable<bool> richiesta_senza_corpo(beast::tcp_stream& stream, Contesto& ctx, const std::shared_ptr<Voce>& voce,
                                            const Richiesta& richiesta, unsigned versione, bool resta,
                                            bool& rispondibile) {
    std::optional<Ammesso> in_coda;
    Risposta risposta;
    risposta = co_await sul_pool(ctx.pool, [&]() -> Risposta {
        auto esito = ctx.servizio.ammetti_richiesta(richiesta);
        if (auto* rifiuto = std::get_if<Risposta>(&esito)) return std::move(*rifiuto);
        auto& ammesso = std::get<Ammesso>(esito);
        if (auto posto = ctx.in_volo.entra(ammesso.identita.soggetto)) return ctx.servizio.gestisci(ammesso, richiesta);
        in_coda = std::move(ammesso);
        return {};
    });
    if (in_coda) {
        auto posto = co_await posto_per(ctx, voce, in_coda->identita.soggetto);
        risposta = senza_posto(ctx);
        resta = resta && posto;  // a request that found no place ends its connection: a slot of the cap, maybe
        if (posto) risposta = co_await sul_pool(ctx.pool, [&] { return ctx.servizio.gestisci(*in_coda, richiesta); });
    }
    bool avanti = co_await rispondi(stream, ctx, risposta, versione, resta, rispondibile);
    co_return avanti;
}

// The memory a whole body's handling takes beyond what it holds already: an upload's parse peaks at some 4.5
// times its size, any other body's at twice; a request larger than an account's share is given the share.
std::size_t memoria_in_piu(const Contesto& ctx, const Richiesta& richiesta, std::size_t dimensione, std::size_t tenuta) {
    auto stima = dimensione * (richiesta.percorso == "/v1/sincronizza" ? analisi_per_byte : 2);
    stima = std::min(stima, ctx.bilanci.totale(Risorsa::memoria) / 2);
    return stima > tenuta ? stima - tenuta : 0;
}

// A large body's hold on the budgets, ended for others (see bilanci.hpp) by cancelling its connection's read, on its
// strand, while the body is still being read or waits for room.
std::function<void()> chiusura_corpo(const std::shared_ptr<Voce>& voce, const std::shared_ptr<bool>& in_lettura) {
    return [voce, in_lettura] {
        asio::post(voce->filo, [voce, in_lettura] {
            if (*in_lettura && voce->stream) voce->stream->cancel();
        });
    };
}

// A request with a body. Token, group, rate, device, the account's requests in flight and the path's cap are all
// checked before a byte of the body is read or asked for. A large body then comes in only as room is made for it
// (see Ricezione): in a file of its own within the disk budget, else in memory within the memory budget, charged as
// it comes, so that a client that announces much and sends little holds little; the memory its handling takes is
// charged once it is whole. Until then it may be ended for others, with 503. False when the connection ends.
asio::awaitable<bool> richiesta_con_corpo(beast::tcp_stream& stream, Contesto& ctx, const std::shared_ptr<Voce>& voce,
                                          beast::flat_buffer& buffer, Parser& parser, Richiesta& richiesta,
                                          unsigned versione, bool resta, bool& rispondibile) {
    auto esito = co_await ammetti(ctx, richiesta);
    const Risposta* rifiuto = std::get_if<Risposta>(&esito);
    std::optional<Risposta> di_cornice;
    Permesso posto, memoria;
    auto in_lettura = std::make_shared<bool>(true);
    std::optional<Impegno> impegno;
    std::optional<Ricezione> grande;
    if (!rifiuto) {
        const auto& ammesso = std::get<Ammesso>(esito);
        auto lunghezza = parser.content_length();
        bool in_memoria = lunghezza && *lunghezza <= corpo_in_memoria;
        if (lunghezza && *lunghezza > ammesso.corpo_massimo) rifiuto = &troppo;
        else if (!(posto = co_await posto_per(ctx, voce, ammesso.identita.soggetto))) rifiuto = &senza_posto(ctx);
        else if (in_memoria) impegno.emplace(ctx.bilanci, ammesso.identita.soggetto);
        else {
            impegno.emplace(ctx.bilanci, ammesso.identita.soggetto, chiusura_corpo(voce, in_lettura));
            grande.emplace(*impegno, lunghezza ? static_cast<std::size_t>(*lunghezza) : ammesso.corpo_massimo);
        }
    }
    if (!rifiuto) {
        const auto& ammesso = std::get<Ammesso>(esito);
        auto errore = co_await corpo_ammesso(stream, buffer, parser, ammesso.corpo_massimo, richiesta.corpo,
                                             grande ? &*grande : nullptr);
        bool senza_spazio = errore == boost::system::errc::not_enough_memory ||
                            errore == boost::system::errc::no_space_on_device;
        if (errore == http::error::body_limit) rifiuto = &troppo;
        else if ((di_cornice = rifiuto_di_cornice(errore, buffer, parser))) rifiuto = &*di_cornice;
        else if (impegno->revocato() || senza_spazio) rifiuto = &occupato;  // no room for the body
        else if (errore) co_return false;
        else {
            auto dimensione = grande ? grande->corpo().size() : richiesta.corpo.size();
            auto tenuta = grande ? grande->corpo().memoria_tenuta() : 0;  // the body's own bytes, charged already
            memoria = co_await attendi_posto(*impegno, Risorsa::memoria,
                                             memoria_in_piu(ctx, richiesta, dimensione, tenuta));
            *in_lettura = false;
            if (!memoria || !impegno->fisso()) rifiuto = &occupato;
        }
    }
    *in_lettura = false;
    if (rifiuto) {
        grande.reset();
        posto.reset();
        memoria.reset();
        co_await rifiuta(stream, ctx, voce, *rifiuto, versione, rispondibile);
        co_return false;
    }
    const auto& ammesso = std::get<Ammesso>(esito);
    Risposta risposta;
    risposta = co_await sul_pool(ctx.pool, [&] {
        if (grande) richiesta.corpo = grande->corpo().prendi();
        bool pesante = richiesta.corpo.size() >= corpo_grande;
        auto r = ctx.servizio.gestisci(ammesso, richiesta);
        // What reading and parsing a large body took from the heap, in many pieces and perhaps in another
        // thread's arena, goes back to the system instead of staying with that arena.
        if (pesante) {
            richiesta.corpo = Blocco();
            malloc_trim(0);
        }
        return r;
    });
    memoria.reset();
    grande.reset();
    posto.reset();
    bool avanti = co_await rispondi(stream, ctx, risposta, versione, resta, rispondibile);
    co_return avanti;
}

// One connection's requests, in turn. `rispondibile` tells whether a 500 may still be written (no answer begun).
asio::awaitable<void> servi_connessione(beast::tcp_stream& stream, Contesto& ctx, const std::shared_ptr<Voce>& voce,
                                        bool& rispondibile) {
    beast::flat_buffer buffer(lettura_massima);
    for (;;) {
        Parser parser;
        parser.header_limit(intestazioni_massime);
        parser.body_limit(boost::none);  // each path's cap is known once the request is let in
        if (!entra_in_fase(ctx, voce, Fase::testa)) break;
        stream.expires_after(attesa_lettura);
        auto errore = co_await leggi(stream, buffer, parser, true);
        entra_in_fase(ctx, voce, Fase::altro);
        if (voce->sfrattata) {
            // Chosen to close for a newcomer: closed unless its head came just before; then it is served, and the
            // accept loop chooses another.
            voce->sfrattata = false;
            if (errore) co_return;
            risveglia_accettazione(ctx);
        }
        if (errore) {
            if (auto rifiuto = rifiuto_di_cornice(errore, buffer, parser)) {
                co_await rifiuta(stream, ctx, voce, *rifiuto, 11, rispondibile);
            }
            co_return;
        }
        auto& req = parser.get();
        unsigned versione = req.version();
        bool resta = req.keep_alive();
        Richiesta richiesta = converti(req);
        bool get = richiesta.metodo == "GET";
        if (auto rifiuto = rifiuto_di_codifica(parser)) {
            co_await rifiuta(stream, ctx, voce, *rifiuto, versione, rispondibile);
            co_return;
        }
        if (richiesta.percorso == "/v1/eventi" && get) {
            rispondibile = false;
            if (!parser.is_done()) co_await rifiuta(stream, ctx, voce, troppo, versione, rispondibile);
            else co_await eventi(stream, std::move(richiesta), versione, ctx, *voce);
            co_return;
        }
        bool avanti;
        if (parser.is_done() && richiesta.percorso == "/v1/fotografia" && get) {
            avanti = co_await richiesta_fotografia(stream, ctx, voce, richiesta, versione, resta, rispondibile);
        } else if (parser.is_done()) {
            avanti = co_await richiesta_senza_corpo(stream, ctx, voce, richiesta, versione, resta, rispondibile);
        } else {
            avanti = co_await richiesta_con_corpo(stream, ctx, voce, buffer, parser, richiesta, versione, resta,
                                                  rispondibile);
        }
        if (!avanti) break;
    }
    boost::system::error_code ignorato;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignorato);  // the peer may be gone already
}

// One connection, from its accept to its end. Nothing thrown while reading, parsing or handling its requests leaves
// it: the request is answered 500 when no answer has begun, and the connection closes.
asio::awaitable<void> sessione(tcp::socket socket, Contesto& ctx) {
    Presenza presenza{ctx};
    beast::tcp_stream stream(std::move(socket));
    auto voce = std::make_shared<Voce>();
    voce->filo = stream.get_executor();
    voce->stream = &stream;
    {
        std::lock_guard blocco(ctx.guardia);
        voce->posto_tutte = ctx.tutte.insert(ctx.tutte.end(), voce);
    }
    bool rispondibile = true;
    bool guasto = false;
    try {
        co_await servi_connessione(stream, ctx, voce, rispondibile);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tessivar-sync: connection: %s\n", e.what());
        guasto = true;
    } catch (...) {
        std::fputs("tessivar-sync: connection: unknown exception\n", stderr);
        guasto = true;
    }
    if (guasto && rispondibile) {
        const Risposta interno{500, "{\"errore\":\"interno\"}", {}};
        try {
            co_await scrivi(stream, interno, 11, false);
        } catch (...) {
        }
    }
    entra_in_fase(ctx, voce, Fase::altro);
    {
        std::lock_guard blocco(ctx.guardia);
        ctx.tutte.erase(voce->posto_tutte);
    }
    voce->stream = nullptr;
    voce->chiudi_flusso = nullptr;
}

// The processors this process may run on (fewer than the machine's when it is pinned or confined).
unsigned processori_disponibili() {
    cpu_set_t insieme;
    CPU_ZERO(&insieme);
    if (sched_getaffinity(0, sizeof insieme, &insieme) == 0) return static_cast<unsigned>(CPU_COUNT(&insieme));
    return std::thread::hardware_concurrency();
}

asio::awaitable<void> accetta(tcp::acceptor& acceptor, Contesto& ctx) {
    asio::steady_timer pausa(co_await asio::this_coro::executor);
    ctx.pausa = &pausa;
    // Armed before a connection is told to close, so that its end cannot come before the pause and be missed.
    auto arma = [&] {
        ctx.in_pausa = true;
        pausa.expires_after(pausa_accettazione);
    };
    auto aspetta = [&]() { return pausa.async_wait(senza_eccezioni); };
    for (;;) {
        if (!acceptor.is_open()) break;
        if (ctx.aperte.load() >= ctx.connessioni_massime) {
            // At the cap, a new client waits in the listen queue; once one is there, one connection makes room (see
            // sfratta_la_piu_vecchia), and the loop sleeps until a connection closes or the pause ends, whether one
            // was chosen or none could be.
            auto [chiuso] = co_await acceptor.async_wait(tcp::acceptor::wait_read, senza_eccezioni);
            if (chiuso || ctx.aperte.load() < ctx.connessioni_massime || !connessione_in_coda(acceptor)) continue;
            arma();
            sfratta_la_piu_vecchia(ctx);
            co_await aspetta();
            continue;
        }
        auto [errore, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()),
                                                               senza_eccezioni);
        if (errore == asio::error::operation_aborted) break;
        if (errore == asio::error::no_descriptors || errore == boost::system::errc::too_many_files_open_in_system) {
            // The connection stays queued: trying again at once would only spin until a descriptor is free. One
            // connection gives its descriptor up, as at the cap.
            arma();
            sfratta_la_piu_vecchia(ctx);
            co_await aspetta();
            continue;
        }
        if (errore) continue;  // a connection that failed before we took it
        boost::system::error_code ignorato;
        socket.set_option(tcp::no_delay(true), ignorato);
        auto ex = socket.get_executor();
        ctx.aperte.fetch_add(1);
        asio::co_spawn(ex, sessione(std::move(socket), ctx), [](std::exception_ptr e) {
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                std::fprintf(stderr, "tessivar-sync: connection: %s\n", x.what());
            }
        });
    }
    ctx.pausa = nullptr;
}

// Until no connection is open, or `attesa` has passed: whether none is.
asio::awaitable<bool> finche_aperte(Contesto& ctx, std::chrono::milliseconds attesa) {
    asio::steady_timer passo(co_await asio::this_coro::executor);
    for (auto fine = std::chrono::steady_clock::now() + attesa;
         ctx.aperte.load() > 0 && std::chrono::steady_clock::now() < fine;) {
        passo.expires_after(std::chrono::milliseconds(10));
        co_await passo.async_wait(senza_eccezioni);
    }
    co_return ctx.aperte.load() == 0;
}

// On each open connection's strand, `f` with its entry.
template <class F>
void per_ogni_connessione(Contesto& ctx, F f) {
    std::lock_guard blocco(ctx.guardia);
    for (auto& voce : ctx.tutte) {
        asio::post(voce->filo, [voce, f] {
            if (voce->stream) f(*voce);
        });
    }
}

// Past `fine`, the process ends with status 1 whatever still runs. A storage call to a database that stopped
// answering cannot be interrupted (a snapshot read's cancel request goes to the same stopped server), and no thread
// waiting in one can be joined: a snapshot build on the pool, the storage's announcements as it closes, its listening thread
// reconnecting. The watch is a thread of its own, as such a call may hold any other; it sleeps until then.
// Where no thread can be had, an alarm signal does the same.
void termina_entro(std::chrono::steady_clock::time_point fine) {
    static constexpr char avviso[] = "tessivar-sync: a storage call did not end at shutdown\n";
    try {
        std::thread([fine] {
            std::this_thread::sleep_until(fine);
            std::fputs(avviso, stderr);
            std::fflush(stderr);
            std::_Exit(1);
        }).detach();
    } catch (const std::system_error&) {
        std::signal(SIGALRM, [](int) {
            (void)!::write(STDERR_FILENO, avviso, sizeof avviso - 1);
            std::_Exit(1);
        });
        auto resta = std::chrono::ceil<std::chrono::seconds>(fine - std::chrono::steady_clock::now()).count();
        ::alarm(static_cast<unsigned>(std::max<decltype(resta)>(resta, 1)));
    }
}

// The shutdown: no connection is taken any more; connections waiting for a request close, event streams end, and
// requests in flight are answered (with "Connection: close") for `attesa` at most. Then every connection still
// open is closed, and the server stops only once every connection's task has ended: nothing such a task touches
// (this context, the pool, the snapshots) may go before it. What runs on after the drain (those tasks, snapshot
// builds, whose reads are cut short then, the storage closing) has `attesa_fine_compiti`.
asio::awaitable<void> arresta(tcp::acceptor& acceptor, Contesto& ctx, std::chrono::milliseconds attesa) {
    boost::system::error_code ignorato;
    acceptor.close(ignorato);
    if (ctx.pausa) ctx.pausa->cancel();
    {
        std::lock_guard blocco(ctx.guardia);
        ctx.fermo = true;
    }
    per_ogni_connessione(ctx, [&ctx](Voce& voce) {
        Fase fase;
        {
            std::lock_guard blocco(ctx.guardia);
            fase = voce.fase;
        }
        if (fase == Fase::testa || fase == Fase::congedo) voce.stream->cancel();
        if (fase == Fase::posto && voce.cedi) voce.cedi();  // answered 503, as the server stops
        if (voce.chiudi_flusso) voce.chiudi_flusso();
    });
    bool chiuse = co_await finche_aperte(ctx, attesa);
    termina_entro(std::chrono::steady_clock::now() + attesa_fine_compiti);
    if (!chiuse) {
        per_ogni_connessione(ctx, [](Voce& voce) {
            boost::system::error_code e;
            voce.stream->socket().close(e);  // every wait of the task ends with it (a storage call runs to its end)
            if (voce.chiudi_flusso) voce.chiudi_flusso();
        });
    }
    // The snapshot builds still running have no reader left (their connections were just closed): their reads are
    // cut short, so that a slow build of a healthy database does not hold the exit up to the deadline.
    ctx.servizio.interrompi_letture();
    if (chiuse) co_return;
    if (co_await finche_aperte(ctx, attesa_fine_compiti)) co_return;
    // A storage call that never returns: the process cannot end its tasks, and ends without them.
    std::fprintf(stderr, "tessivar-sync: %zu connections did not end at shutdown\n", ctx.aperte.load());
    std::fflush(stderr);
    std::_Exit(1);
}

// The soft descriptor limit raised to the hard one; the connections the limit leaves room for, at most `chiesto`.
std::size_t connessioni_possibili(std::size_t chiesto, std::size_t fili_pool) {
    rlimit limite{};
    if (getrlimit(RLIMIT_NOFILE, &limite) != 0) return chiesto;
    if (limite.rlim_cur < limite.rlim_max) {
        limite.rlim_cur = limite.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limite) != 0) getrlimit(RLIMIT_NOFILE, &limite);
    }
    if (limite.rlim_cur == RLIM_INFINITY) return chiesto;
    // Each blocking thread may hold a database connection (SQLite: the file, its log and its shared memory).
    auto riservati = descrittori_riservati + 3 * fili_pool;
    auto posto = limite.rlim_cur > riservati + 1 ? static_cast<std::size_t>(limite.rlim_cur) - riservati : 1;
    return std::min(chiesto, posto);
}

}  // namespace

int servi(Servizio& servizio, Bacheca& bacheca, const Ascolto& ascolto, const std::function<void(unsigned short)>& pronto) {
    // sendfile has no MSG_NOSIGNAL: into a connection the peer reset, or one closed here for a newcomer, it must fail
    // with EPIPE rather than end the process.
    std::signal(SIGPIPE, SIG_IGN);
    unsigned fili = std::max(2u, processori_disponibili());
    auto fili_pool = std::max<std::size_t>(32, 4 * fili);
    // Declared in the order of their lifetimes: the connection tasks, which live in the io_context, use the
    // context, the snapshots and the pool, and the shutdown ends every one of them before the io_context stops.
    asio::thread_pool pool(fili_pool);  // storage calls wait on the database
    Bilanci bilanci(ascolto.memoria_richieste, ascolto.disco_richieste);
    Fotografie fotografie(pool, std::min<std::size_t>(costruzioni_massime, std::max(2u, fili / 2)), {}, bilanci);
    asio::io_context ioc(static_cast<int>(fili));
    Contesto ctx{.servizio = servizio,
                 .bacheca = bacheca,
                 .pool = pool,
                 .connessioni_massime = connessioni_possibili(ascolto.connessioni_massime, fili_pool),
                 .filo_accettazione = asio::make_strand(ioc),
                 .fotografie = fotografie,
                 .bilanci = bilanci};
    const auto& host = ascolto.host;
    auto porta = ascolto.porta;

    boost::system::error_code errore;
    auto indirizzo = asio::ip::make_address(host, errore);
    if (errore) {
        std::fprintf(stderr, "tessivar-sync: bad listen address %s\n", host.c_str());
        return 2;
    }
    tcp::acceptor acceptor(ioc);
    tcp::endpoint punto(indirizzo, porta);
    acceptor.open(punto.protocol(), errore);
    if (!errore) acceptor.set_option(tcp::acceptor::reuse_address(true), errore);
    if (!errore) acceptor.bind(punto, errore);
    if (!errore) acceptor.listen(asio::socket_base::max_listen_connections, errore);
    if (errore) {
        std::fprintf(stderr, "tessivar-sync: listen on %s:%u: %s\n", host.c_str(), porta, errore.message().c_str());
        return 1;
    }
    // Whether large bodies and snapshots can go to files, said now on stderr (and again whenever that changes).
    if (int fd = file_anonimo(cartella_temporanea()); fd >= 0) {
        segnala_cartella(true, 0);
        ::close(fd);
    } else {
        segnala_cartella(false, errno);
    }
    pronto(acceptor.local_endpoint().port());

    asio::signal_set segnali(ioc, SIGINT, SIGTERM);
    segnali.async_wait([&](const boost::system::error_code&, int) {
        // The acceptor and the pause are the accept loop's.
        asio::co_spawn(ctx.filo_accettazione, arresta(acceptor, ctx, ascolto.attesa_arresto), [&](std::exception_ptr) {
            ioc.stop();
        });
    });
    asio::co_spawn(ctx.filo_accettazione, accetta(acceptor, ctx), asio::detached);
    // A throw out of a handler outside the connections' own tasks is reported, and the thread serves on.
    auto esegui = [&ioc] {
        for (;;) {
            try {
                ioc.run();
                return;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "tessivar-sync: %s\n", e.what());
            } catch (...) {
                std::fputs("tessivar-sync: unknown exception\n", stderr);
            }
        }
    };
    std::vector<std::thread> thread;
    for (unsigned i = 1; i < fili; ++i) thread.emplace_back(esegui);
    esegui();
    for (auto& t : thread) t.join();
    pool.join();  // snapshot builds still running end (their readers are gone), or the shutdown's deadline comes
    return 0;
}

}  // namespace tessivar::servizio
