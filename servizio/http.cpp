#include "servizio/http.hpp"

#include "servizio/corpi.hpp"
#include "servizio/fotografie.hpp"
#include "servizio/quote.hpp"
#include "servizio/sorveglianza.hpp"
#include "servizio/risposte.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace tessivar::servizio {
namespace {

using Canale = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

// Everything read outside a body has a fixed bound: the request line and header fields together; and the
// connection's read buffer, which has to hold a whole chunk-size line with its extensions, or the last chunk with
// the trailer (the parser takes chunk data as it comes, so nothing else stays in it).
constexpr std::size_t intestazioni_massime = 16 * 1024;
constexpr std::size_t lettura_massima = 64 * 1024;
constexpr std::size_t eventi_in_coda = 64;  // a stream further behind than this is closed
constexpr std::chrono::seconds attesa_lettura{60};  // a body's bytes, and a request's first byte
constexpr std::chrono::seconds attesa_testa{10};     // a request's whole head, from its first byte
// Past its first seconds a body has to keep coming at a minimum rate: a second more for every 500 bytes, as the
// web servers people trust give it, and never more than `attesa_lettura` in all.
constexpr std::chrono::seconds grazia_corpo{10};
constexpr std::size_t ritmo_minimo_corpo = 500;  // bytes a second
constexpr std::chrono::seconds attesa_fotografia{30};  // a snapshot whose build has not started by then: 503
constexpr std::chrono::seconds attesa_memoria{2};      // a whole body that finds no room in the budget by then: 503
constexpr std::chrono::seconds attesa_posto{30};  // a request that finds no place among its account's by then: 429
constexpr std::size_t analisi_per_byte = 5;  // an upload's body and its parse peak at some 4.5 times its size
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

constexpr auto senza_eccezioni = asio::as_tuple(asio::use_awaitable);

// One open connection as the accept loop and the shutdown see it. The first four fields are touched on the
// connection's strand only; the places in the lists under the context's lock.
struct Voce {
    asio::any_io_executor filo;
    beast::tcp_stream* stream = nullptr;  // none once the connection is over
    bool sfrattabile = false;             // may be closed for a newcomer at the cap (see diventa_sfrattabile)
    bool sfrattata = false;               // closed for a newcomer at the cap
    std::function<void()> chiudi_flusso;  // ends the connection's event stream, once it has one
    std::list<std::shared_ptr<Voce>>::iterator posto_tutte, posto_sfrattabili;
    bool in_lista_sfrattabili = false;
};

struct Contesto {
    Servizio& servizio;
    Bacheca& bacheca;
    asio::thread_pool& pool;
    std::size_t connessioni_massime;
    asio::strand<asio::io_context::executor_type> filo_accettazione;
    std::atomic<std::size_t> aperte{0};
    std::atomic<bool> in_pausa{false};          // the accept loop waits on `pausa` for a connection to close
    asio::steady_timer* pausa = nullptr;        // the accept loop's, touched on its strand only
    std::atomic<bool> fermo{false};             // shutting down: no new request is read, kept connections close
    std::mutex guardia{};
    std::list<std::shared_ptr<Voce>> tutte{};   // every open connection
    std::list<std::shared_ptr<Voce>> sfrattabili{};  // those that may close for a newcomer, the first to close first
    Fotografie& fotografie;
    RichiesteInVolo in_volo{richieste_per_conto};
    Bilancio& bilancio;
    LettoriFotografie lettori{richieste_per_conto};  // snapshot answers being written
};

// On the connection's strand: it now waits for a request's head or for a place among its account's requests, or
// (`congedo`) only drains a refused body, and so may be closed for a newcomer at the cap, one draining a refused
// body first, then the one that has been so longest. False when the server is shutting down.
bool diventa_sfrattabile(Contesto& ctx, const std::shared_ptr<Voce>& voce, bool congedo = false) {
    std::lock_guard blocco(ctx.guardia);
    if (ctx.fermo) return false;
    voce->sfrattabile = true;
    voce->posto_sfrattabili = ctx.sfrattabili.insert(congedo ? ctx.sfrattabili.begin() : ctx.sfrattabili.end(), voce);
    voce->in_lista_sfrattabili = true;
    return true;
}

void non_piu_sfrattabile(Contesto& ctx, const std::shared_ptr<Voce>& voce) {
    std::lock_guard blocco(ctx.guardia);
    voce->sfrattabile = false;
    if (voce->in_lista_sfrattabili) ctx.sfrattabili.erase(voce->posto_sfrattabili);
    voce->in_lista_sfrattabili = false;
}

// Closes the first of the connections that may close for a newcomer (see diventa_sfrattabile), to make room for a
// new client; when there is none, the oldest snapshot answer of the account writing the most. False when none is
// closed.
bool sfratta_la_piu_vecchia(Contesto& ctx) {
    std::shared_ptr<Voce> voce;
    {
        std::lock_guard blocco(ctx.guardia);
        if (!ctx.sfrattabili.empty()) {
            voce = ctx.sfrattabili.front();
            ctx.sfrattabili.pop_front();
            voce->in_lista_sfrattabili = false;
        }
    }
    if (!voce) return ctx.lettori.chiudi_uno();
    asio::post(voce->filo, [voce] {
        if (!voce->stream || !voce->sfrattabile) return;  // it may have gone on meanwhile (a head, a place)
        voce->sfrattata = true;
        voce->stream->cancel();
    });
    return true;
}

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
    co_return co_await asio::co_spawn(
        pool, [f = std::move(f)]() -> asio::awaitable<std::invoke_result_t<F>> { co_return f(); }, asio::use_awaitable);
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
    sorveglia(stream.socket(), [canale] { canale->close(); });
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
    bool cedibile = diventa_sfrattabile(ctx, voce, true);
    std::array<char, 16 * 1024> scarto;
    std::size_t letti = 0;
    stream.expires_after(attesa_congedo);
    while (letti < scarto_massimo) {
        auto [errore, n] = co_await stream.async_read_some(asio::buffer(scarto), senza_eccezioni);
        if (errore) break;
        letti += n;
    }
    if (cedibile) non_piu_sfrattabile(ctx, voce);
    stream.close();
}

// The deadline of a body begun at `inizio` of which `letti` bytes have come: its first seconds, and one more for
// every `ritmo_minimo_corpo` bytes, never more than `attesa_lettura` in all.
std::chrono::steady_clock::time_point scadenza_corpo(std::chrono::steady_clock::time_point inizio, std::size_t letti) {
    auto concessa = std::chrono::seconds(grazia_corpo) + std::chrono::seconds(letti / ritmo_minimo_corpo);
    return inizio + std::min<std::chrono::seconds>(concessa, attesa_lettura);
}

// A body of known length read straight into one block sized for it at once: first what the header read left over,
// then the rest in reads as large as the socket gives, with no copy after. Pages are touched only as bytes arrive,
// so that a client announcing a large body and sending nothing holds no memory.
asio::awaitable<boost::system::error_code> leggi_corpo(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                       std::size_t lunghezza, Blocco& corpo) {
    corpo = Blocco(lunghezza);
    std::size_t letti = asio::buffer_copy(asio::buffer(corpo.dati(), lunghezza), buffer.data());
    buffer.consume(letti);
    auto inizio = std::chrono::steady_clock::now();
    while (letti < lunghezza) {
        stream.expires_at(scadenza_corpo(inizio, letti));
        auto [errore, n] = co_await stream.async_read_some(asio::buffer(corpo.dati() + letti, lunghezza - letti),
                                                           senza_eccezioni);
        letti += n;
        if (errore) co_return errore;
    }
    co_return boost::system::error_code{};
}

// A body of known length written to `file` as it comes: first what the header read left over, then the rest through
// the connection's buffer, never reading past the body. An error of `file` (a full disk) ends the read too.
asio::awaitable<boost::system::error_code> leggi_su_file(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                         std::size_t lunghezza, CorpoSuFile& file) {
    const auto guasto = boost::system::errc::make_error_code(boost::system::errc::no_space_on_device);
    std::size_t letti = 0;
    auto versa = [&] {
        auto n = std::min(buffer.size(), lunghezza - letti);
        auto pezzo = std::string_view(static_cast<const char*>(buffer.data().data()), n);
        buffer.consume(n);
        letti += n;
        return file.aggiungi(pezzo);
    };
    if (!versa()) co_return guasto;
    auto inizio = std::chrono::steady_clock::now();
    while (letti < lunghezza) {
        stream.expires_at(scadenza_corpo(inizio, letti));
        auto spazio = std::min(buffer.max_size() - buffer.size(), lunghezza - letti);
        auto [errore, n] = co_await stream.async_read_some(buffer.prepare(spazio), senza_eccezioni);
        buffer.commit(n);
        if (!versa()) co_return guasto;
        if (errore) co_return errore;
    }
    co_return boost::system::error_code{};
}

// A snapshot, asked for with a valid token: queued for its account's next build (see fotografie.hpp) until it is
// built or its client leaves (false: the connection ends); one whose build has not started within
// `attesa_fotografia` is answered 503, one whose build has is answered from it. The account's place among its
// requests in flight is given back once the answer is built: writing it holds no memory, and it counts among the
// account's answers being written instead, which are bounded (`LettoriFotografie`).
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
    sorveglia(stream.socket(), [attesa, segnale] {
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
        if (ctx.in_pausa.exchange(false)) {
            asio::post(ctx.filo_accettazione, [&c = ctx] {
                if (c.pausa) c.pausa->cancel();
            });
        }
    }
};

// Feeds the parser from the connection until it has the head (`solo_testa`) or the whole message, reading into the
// connection's buffer, whose size is bounded. The parser runs here, in the connection's own task, so that whatever
// it throws reaches the session. Past a bound: http::error::header_limit for a head, buffer_overflow for a chunk-size
// line or a trailer. A head's first byte starts its deadline, and its bound counts every byte of it; a body keeps
// the minimum rate of `scadenza_corpo`.
asio::awaitable<boost::system::error_code> leggi(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                 http::request_parser<http::string_body>& parser, bool solo_testa) {
    bool avviata = !solo_testa;
    std::size_t testa = 0;     // bytes of the head the parser has taken
    std::size_t ricevuti = 0;  // bytes of the body read from the socket
    auto inizio = std::chrono::steady_clock::now();
    for (;;) {
        if (!avviata && buffer.size() > 0) {
            stream.expires_after(attesa_testa);
            avviata = true;
        }
        if (buffer.size() > 0) {
            boost::system::error_code errore;
            auto usati = parser.put(buffer.data(), errore);
            buffer.consume(usati);
            if (errore && errore != http::error::need_more) co_return errore;
            testa += usati;
            if (solo_testa && testa + (parser.is_header_done() ? 0 : buffer.size()) > intestazioni_massime) {
                co_return http::error::header_limit;
            }
            if (solo_testa ? parser.is_header_done() : parser.is_done()) co_return boost::system::error_code{};
            if (!errore && usati > 0) continue;
            // What stays unparsed in a body is a chunk-size line or the last chunk with its trailer, never data.
            if (parser.is_header_done() && buffer.size() >= buffer.max_size()) co_return http::error::buffer_overflow;
        }
        auto spazio = buffer.max_size() - buffer.size();
        if (spazio == 0) co_return http::error::buffer_overflow;
        // A body is read in large pieces; a head in small ones, so that idle connections hold little.
        spazio = std::min(spazio, solo_testa ? std::max<std::size_t>(4096, buffer.capacity() - buffer.size())
                                             : std::size_t{64 * 1024});
        if (!solo_testa) stream.expires_at(scadenza_corpo(inizio, ricevuti));
        auto [errore, n] = co_await stream.async_read_some(buffer.prepare(spazio), senza_eccezioni);
        buffer.commit(n);
        ricevuti += n;
        if (errore == asio::error::eof) {
            if (!parser.got_some()) co_return http::error::end_of_stream;
            parser.put_eof(errore);
            co_return errore ? errore : boost::system::error_code(http::error::partial_message);
        }
        if (errore) co_return errore;
    }
}

// The body of a request let in on its headers and within its path's cap: into `file` as it comes when that is
// open, else into `corpo`. A full disk ends it with errc::no_space_on_device.
asio::awaitable<boost::system::error_code> corpo_ammesso(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                        http::request_parser<http::string_body>& parser,
                                                        const Ammesso& ammesso, Blocco& corpo, CorpoSuFile& file) {
    auto lunghezza = parser.content_length();
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        // libcurl asks before sending a body over 1 KiB and would otherwise wait a second for this.
        http::response<http::empty_body> avanti{http::status::continue_, parser.get().version()};
        auto [errore, _] = co_await http::async_write(stream, avanti, senza_eccezioni);
        if (errore) co_return errore;
    }
    if (lunghezza && file.aperto()) {
        co_return co_await leggi_su_file(stream, buffer, static_cast<std::size_t>(*lunghezza), file);
    }
    if (lunghezza) co_return co_await leggi_corpo(stream, buffer, static_cast<std::size_t>(*lunghezza), corpo);
    parser.body_limit(ammesso.corpo_massimo);  // chunked
    parser.eager(true);
    auto su_file = [&file](std::uint64_t, std::string_view pezzo, boost::system::error_code& errore) {
        if (!file.aggiungi(pezzo)) errore = boost::system::errc::make_error_code(boost::system::errc::no_space_on_device);
        return pezzo.size();
    };
    if (file.aperto()) parser.on_chunk_body(su_file);  // the parser keeps no byte of the body then
    auto errore = co_await leggi(stream, buffer, parser, false);
    if (file.aperto() || file.guasto()) co_return errore;
    if (!errore) corpo = Blocco(std::string_view(parser.get().body()));
    co_return errore;
}

// Whether the unparsed rest of a chunked body is its last chunk with the trailer (else it is a chunk-size line).
bool e_coda(std::string_view resto) {
    if (resto.starts_with("\r\n")) resto.remove_prefix(2);  // the end of the chunk before
    auto fine = resto.find("\r\n");
    if (fine == std::string_view::npos) return false;
    auto riga = resto.substr(0, fine);
    auto dopo_zeri = riga.find_first_not_of('0');
    return dopo_zeri != 0 && (dopo_zeri == std::string_view::npos || riga.find_first_of(";\t ") == dopo_zeri);
}

// The answer to a request whose framing went past a bound or broke; none for other errors (the peer left, a
// deadline passed, a malformed request: the connection just closes).
std::optional<Risposta> rifiuto_di_cornice(boost::system::error_code errore, const beast::flat_buffer& buffer,
                                           const http::request_parser<http::string_body>& parser) {
    std::string_view resto(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (errore == http::error::header_limit) {
        // A request line that alone fills the bound (the parser has no target yet) has a target too long to take
        // (RFC 9112, 3); else the header fields are too large.
        bool riga_lunga = parser.get().target().empty();
        return Risposta{riga_lunga ? 414u : 431u, "{\"errore\":\"richiesta\"}", {}};
    }
    if (errore == http::error::buffer_overflow) {
        return Risposta{e_coda(resto) ? 431u : 400u, "{\"errore\":\"richiesta\"}", {}};
    }
    return std::nullopt;
}

// A request let in on its headers, or the answer that refuses it: checked here at once when that needs neither the
// storage nor the provider, else on the pool.
asio::awaitable<std::variant<Risposta, Ammesso>> ammetti(Contesto& ctx, const Richiesta& richiesta) {
    if (auto esito = ctx.servizio.ammetti_subito(richiesta)) co_return std::move(*esito);
    co_return co_await sul_pool(ctx.pool, [&] { return ctx.servizio.ammetti_richiesta(richiesta); });
}

// Memory for a body of `corpo` bytes of this request and its handling, within the server's budget: at once, or
// after a short wait; none when there is no room for it by then (or the server is stopping).
asio::awaitable<Permesso> memoria_per(Contesto& ctx, const Ammesso& ammesso, const Richiesta& richiesta,
                                      std::size_t corpo) {
    std::size_t stima = corpo * (richiesta.percorso == "/v1/sincronizza" ? analisi_per_byte : 2);
    asio::steady_timer passo(co_await asio::this_coro::executor);
    Permesso in_fila;
    for (auto fine = std::chrono::steady_clock::now() + attesa_memoria;;) {
        if (auto permesso = ctx.bilancio.prendi(ammesso.identita.soggetto, stima)) co_return permesso;
        if (ctx.fermo || std::chrono::steady_clock::now() >= fine) co_return nullptr;
        if (!in_fila) in_fila = ctx.bilancio.aspetta(ammesso.identita.soggetto);
        passo.expires_after(std::chrono::milliseconds(20));
        co_await passo.async_wait(senza_eccezioni);
    }
}

// A place among the account's requests in flight: at once, or once one of them ends. Meanwhile the connection is
// one of those that may close for a newcomer at the cap, as if it waited for its head. None when it was closed so,
// the server is stopping, or after `attesa_posto`.
asio::awaitable<Permesso> posto_per(Contesto& ctx, const std::shared_ptr<Voce>& voce, const std::string& conto) {
    if (auto posto = ctx.in_volo.entra(conto)) co_return posto;
    if (!diventa_sfrattabile(ctx, voce)) co_return nullptr;
    asio::steady_timer passo(co_await asio::this_coro::executor);
    Permesso posto;
    for (auto fine = std::chrono::steady_clock::now() + attesa_posto;
         !voce->sfrattata && !ctx.fermo && std::chrono::steady_clock::now() < fine;) {
        passo.expires_after(std::chrono::milliseconds(20));
        co_await passo.async_wait(senza_eccezioni);
        if ((posto = ctx.in_volo.entra(conto))) break;
    }
    non_piu_sfrattabile(ctx, voce);
    co_return posto;
}

// One connection's requests, in turn. `rispondibile` tells whether a 500 may still be written (no answer begun).
asio::awaitable<void> servi_connessione(beast::tcp_stream& stream, Contesto& ctx, const std::shared_ptr<Voce>& voce,
                                        bool& rispondibile) {
    beast::flat_buffer buffer(lettura_massima);
    const Risposta troppo{413, "{\"errore\":\"corpo\"}", {}};
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(intestazioni_massime);
        parser.body_limit(boost::none);  // each path's cap is known once the request is let in
        if (!diventa_sfrattabile(ctx, voce)) break;
        stream.expires_after(attesa_lettura);
        auto errore = co_await leggi(stream, buffer, parser, true);
        non_piu_sfrattabile(ctx, voce);
        if (errore) {
            if (auto rifiuto = rifiuto_di_cornice(errore, buffer, parser)) {
                rispondibile = false;
                co_await scrivi(stream, *rifiuto, 11, false);
                co_await congeda(stream, ctx, voce);
            }
            co_return;
        }
        auto& req = parser.get();
        unsigned versione = req.version();
        bool resta = req.keep_alive();
        Richiesta richiesta = converti(req);
        if (richiesta.percorso == "/v1/eventi" && richiesta.metodo == "GET") {
            rispondibile = false;
            if (!parser.is_done()) {
                co_await scrivi(stream, troppo, versione, false);
                co_await congeda(stream, ctx, voce);
            } else {
                co_await eventi(stream, std::move(richiesta), versione, ctx, *voce);
            }
            co_return;
        }
        Risposta risposta;
        if (parser.is_done() && richiesta.percorso == "/v1/fotografia" && richiesta.metodo == "GET") {
            // The token first: nobody without one waits for a snapshot or holds a place in its queue.
            auto esito = co_await ammetti(ctx, richiesta);
            Permesso posto;
            if (auto* ammesso = std::get_if<Ammesso>(&esito)) {
                posto = co_await posto_per(ctx, voce, ammesso->identita.soggetto);
                if (voce->sfrattata) break;
            }
            resta = resta && !ctx.fermo;
            rispondibile = false;
            if (auto* rifiuto = std::get_if<Risposta>(&esito)) {
                if (!co_await scrivi(stream, *rifiuto, versione, resta) || !resta) break;
            } else if (!posto) {
                if (!co_await scrivi(stream, senza_posto(ctx), versione, resta) || !resta) break;
            } else if (!co_await fotografia(stream, std::get<Ammesso>(esito), std::move(posto), versione, resta, ctx,
                                            voce) ||
                       !resta) {
                break;
            }
            rispondibile = true;
            continue;
        }
        if (parser.is_done()) {
            // No body to keep out: the check and the handling in one visit to the blocking pool, unless the account
            // has no place free among its requests in flight; then the handling waits for one, off the pool.
            std::optional<Ammesso> in_coda;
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
                if (voce->sfrattata) break;
                risposta = senza_posto(ctx);
                if (posto) {
                    risposta = co_await sul_pool(ctx.pool, [&] { return ctx.servizio.gestisci(*in_coda, richiesta); });
                }
            }
            resta = resta && !ctx.fermo;
            rispondibile = false;
            if (!co_await scrivi(stream, risposta, versione, resta) || !resta) break;
            rispondibile = true;
            continue;
        }
        // Token, group, rate, device, the account's requests in flight and the path's cap are all checked before
        // a byte of the body is read or asked for. A large body then goes to a file as it comes, and memory is
        // taken from the budget only once it is whole, for what it really holds: a client that announces much and
        // sends little holds none. Only where no file can be made is the memory for the announced body (or the
        // path's cap) taken first, as then the body comes into memory.
        auto esito = co_await ammetti(ctx, richiesta);
        const Risposta* rifiuto = std::get_if<Risposta>(&esito);
        std::optional<Risposta> di_cornice;
        Permesso posto, memoria;
        CorpoSuFile file;
        if (!rifiuto) {
            const auto& ammesso = std::get<Ammesso>(esito);
            auto lunghezza = parser.content_length();
            auto al_piu = lunghezza ? static_cast<std::size_t>(*lunghezza) : ammesso.corpo_massimo;
            if (lunghezza && *lunghezza > ammesso.corpo_massimo) rifiuto = &troppo;
            else if (!(posto = co_await posto_per(ctx, voce, ammesso.identita.soggetto))) rifiuto = &senza_posto(ctx);
            else if (al_piu > corpo_in_memoria && !file.apri() &&
                     !(memoria = co_await memoria_per(ctx, ammesso, richiesta, al_piu))) {
                rifiuto = &occupato;
            }
        }
        if (voce->sfrattata) break;
        if (!rifiuto) {
            const auto& ammesso = std::get<Ammesso>(esito);
            errore = co_await corpo_ammesso(stream, buffer, parser, ammesso, richiesta.corpo, file);
            if (errore == http::error::body_limit) rifiuto = &troppo;
            else if ((di_cornice = rifiuto_di_cornice(errore, buffer, parser))) rifiuto = &*di_cornice;
            else if (file.guasto()) rifiuto = &occupato;  // the disk is full: no room for the body
            else if (errore) break;
            else if (!memoria) {
                auto dimensione = file.aperto() ? file.size() : richiesta.corpo.size();
                memoria = co_await memoria_per(ctx, ammesso, richiesta, dimensione);
                if (!memoria) rifiuto = &occupato;
            }
        }
        if (rifiuto) {
            file.chiudi();
            posto.reset();
            memoria.reset();
            rispondibile = false;
            co_await scrivi(stream, *rifiuto, versione, false);
            co_await congeda(stream, ctx, voce);
            co_return;
        }
        const auto& ammesso = std::get<Ammesso>(esito);
        risposta = co_await sul_pool(ctx.pool, [&] {
            if (file.aperto()) richiesta.corpo = file.in_memoria();
            bool grande = richiesta.corpo.size() >= corpo_grande;
            auto r = ctx.servizio.gestisci(ammesso, richiesta);
            // What reading and parsing a large body took from the heap, in many pieces and perhaps in another
            // thread's arena, goes back to the system instead of staying with that arena.
            if (grande) {
                richiesta.corpo = Blocco();
                malloc_trim(0);
            }
            return r;
        });
        memoria.reset();
        posto.reset();
        resta = resta && !ctx.fermo;
        rispondibile = false;
        if (!co_await scrivi(stream, risposta, versione, resta) || !resta) break;
        rispondibile = true;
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
    non_piu_sfrattabile(ctx, voce);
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
            // At the cap, a new client waits in the listen queue; once one is there, the connection that has waited
            // longest without sending a whole request closes to make room, or else the oldest snapshot answer of the
            // account writing the most (else the new one waits for a close).
            auto [chiuso] = co_await acceptor.async_wait(tcp::acceptor::wait_read, senza_eccezioni);
            if (chiuso || ctx.aperte.load() < ctx.connessioni_massime) continue;
            arma();
            sfratta_la_piu_vecchia(ctx);
            co_await aspetta();
            continue;
        }
        auto [errore, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()),
                                                               senza_eccezioni);
        if (errore == asio::error::operation_aborted) break;
        if (errore == asio::error::no_descriptors || errore == boost::system::errc::too_many_files_open_in_system) {
            // The connection stays queued: trying again at once would only spin until a descriptor is free. The
            // connection that has waited longest for a request gives its descriptor up.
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
void termina_entro(std::chrono::steady_clock::time_point fine) {
    std::thread([fine] {
        std::this_thread::sleep_until(fine);
        std::fputs("tessivar-sync: a storage call did not end at shutdown\n", stderr);
        std::fflush(stderr);
        std::_Exit(1);
    }).detach();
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
    per_ogni_connessione(ctx, [](Voce& voce) {
        if (voce.sfrattabile) voce.stream->cancel();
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
    Bilancio bilancio(ascolto.memoria_richieste);
    Fotografie fotografie(pool, std::min<std::size_t>(costruzioni_massime, std::max(2u, fili / 2)), {}, bilancio);
    asio::io_context ioc(static_cast<int>(fili));
    Contesto ctx{.servizio = servizio,
                 .bacheca = bacheca,
                 .pool = pool,
                 .connessioni_massime = connessioni_possibili(ascolto.connessioni_massime, fili_pool),
                 .filo_accettazione = asio::make_strand(ioc),
                 .fotografie = fotografie,
                 .bilancio = bilancio};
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
