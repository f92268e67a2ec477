// The one translation unit with Beast (it is slow to compile): the test-only loopback transport.
#include "guscio/ponte_ws.hpp"

#include "guscio/ponte.hpp"
#include "guscio/risorse.hpp"
#include "guscio/sonde.hpp"
#include "nucleo/lib/json_limitato.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>

namespace tessivar::guscio {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using nlohmann::json;

constexpr std::string_view percorso_ponte = "/__tessivar/ponte";
constexpr std::string_view percorso_script = "/__tessivar/ponte.js";

// The line is built before the lock and written by one call under it, so lines that two threads
// print through here do not interleave. The flush lets a reader on a pipe see each line at once.
// Invalid UTF-8 is replaced, where a plain dump would throw.
void stampa(const json& riga) {
    static std::mutex mutex;
    const std::string testo = riga.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::lock_guard lock(mutex);
    std::fwrite(testo.data(), 1, testo.size(), stdout);
    std::fflush(stdout);
}

// Differences are gathered over the whole length, so the time taken does not tell where the first
// mismatch lies; only unequal lengths return early.
bool uguali_a_tempo_costante(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Walks the pairs between '&' and returns the raw value, without percent decoding. In
// "a=1&token=xyz" the name "token" gives "xyz", while "tokens=xyz" does not match because '=' must
// follow the name directly. The result is a view into `query` and is empty when the name is
// absent.
std::string_view parametro(std::string_view query, std::string_view nome) {
    while (!query.empty()) {
        const auto fine = query.find('&');
        const auto coppia = query.substr(0, fine);
        if (coppia.starts_with(nome) && coppia.size() > nome.size() && coppia[nome.size()] == '=')
            return coppia.substr(nome.size() + 1);
        if (fine == std::string_view::npos) break;
        query.remove_prefix(fine + 1);
    }
    return {};
}

// One page connected over the WebSocket: frames leave in the order they were queued.
class Sessione : public std::enable_shared_from_this<Sessione> {
public:
    explicit Sessione(tcp::socket socket) : ws_(std::move(socket)) {}
    websocket::stream<tcp::socket>& ws() { return ws_; }

    // May be called from any thread. `scrivendo_` keeps at most one writer per session, because a
    // WebSocket stream allows only one asynchronous write at a time; a frame queued while the
    // writer runs is picked up by its loop.
    void accoda(bool binario, std::string dati) {
        {
            std::lock_guard lock(mutex_);
            if (chiusa_) return;
            coda_.push_back({binario, std::move(dati)});
            if (scrivendo_) return;
            scrivendo_ = true;
        }
        // Outside the lock: on the connection's own thread the writer starts at once and takes it.
        asio::co_spawn(ws_.get_executor(), scrivi(shared_from_this()), asio::detached);
    }

    // Ends the queue, not the socket: waiting frames are dropped and later ones refused. A frame
    // being written has already left `coda_`, so clearing it does not touch that buffer.
    void chiudi() {
        std::lock_guard lock(mutex_);
        chiusa_ = true;
        coda_.clear();
    }

private:
    struct Frame {
        bool binario;
        std::string dati;
    };

    // Takes the session by shared pointer, so the stream and the queue live until the writer has
    // finished, even if the reading side has already ended.
    static asio::awaitable<void> scrivi(std::shared_ptr<Sessione> s) {
        while (true) {
            Frame f;
            {
                std::lock_guard lock(s->mutex_);
                // The empty check and the reset of `scrivendo_` share one lock. If they were
                // apart, a frame queued in between would see a writer still running and stay
                // unsent until the next one came.
                if (s->coda_.empty()) {
                    s->scrivendo_ = false;
                    co_return;
                }
                f = std::move(s->coda_.front());
                s->coda_.pop_front();
            }
            // The text or binary kind is a setting of the stream, so it is set again for each
            // frame before its write.
            s->ws_.binary(f.binario);
            auto [errore, n] = co_await s->ws_.async_write(asio::buffer(f.dati), asio::as_tuple(asio::use_awaitable));
            (void)n;
            if (errore) {
                // Called before the lock is taken, because `chiudi` locks the same non-recursive
                // mutex.
                s->chiudi();
                std::lock_guard lock(s->mutex_);
                s->scrivendo_ = false;
                co_return;
            }
        }
    }

    websocket::stream<tcp::socket> ws_;
    std::mutex mutex_;
    std::deque<Frame> coda_;
    bool scrivendo_ = false;
    bool chiusa_ = false;
};

// Messages go to the page connected last.
class UscitaWs : public Uscita {
public:
    void collega(std::shared_ptr<Sessione> s) {
        std::lock_guard lock(mutex_);
        corrente_ = std::move(s);
    }
    // `m` ends with this call, and its `ricevuta` with it, so frames still waiting in the
    // session's queue do not count as in flight and this carrier gives no back-pressure. With no
    // live session the message is dropped.
    void spedisci(Messaggio m) override {
        std::shared_ptr<Sessione> s;
        {
            std::lock_guard lock(mutex_);
            s = corrente_.lock();
        }
        if (!s) return;
        if (m.tipo == Messaggio::Tipo::Binario) {
            std::string frame(4 + m.byte.size(), '\0');
            // The callback id goes first in four bytes, lowest byte first: id 258 becomes 2, 1, 0,
            // 0, and the payload follows from byte 4.
            for (int b = 0; b < 4; ++b) frame[b] = static_cast<char>(m.destinatario >> (8 * b));
            std::copy(m.byte.begin(), m.byte.end(), frame.begin() + 4);
            return s->accoda(true, std::move(frame));
        }
        // The key tells the page what the id means: "c" for a channel with its value in "j", "e"
        // for a listener with its value in "v". The entry is then sent inside an array of one
        // element.
        const json voce = m.tipo == Messaggio::Tipo::Json ? json{{"c", m.destinatario}, {"j", m.valore}}
                                                          : json{{"e", m.destinatario}, {"v", m.valore}};
        s->accoda(false, json::array({voce}).dump(-1, ' ', false, json::error_handler_t::replace));
    }

private:
    std::mutex mutex_;
    std::weak_ptr<Sessione> corrente_;
};

// Carries the call's `id` back unchanged, whatever its JSON type, beside "ok" or "err". The weak
// pointer lets a slow command answer after its page has gone: the answer is dropped, and it does
// not go to a newer page.
class RispostaWs : public nucleo::Risposta {
public:
    RispostaWs(std::weak_ptr<Sessione> s, json id) : sessione_(std::move(s)), id_(std::move(id)) {}
    void risolvi(const json& valore) override { rispondi("ok", valore); }
    void rifiuta(const json& valore) override { rispondi("err", valore); }

private:
    void rispondi(const char* chiave, const json& valore) {
        if (auto s = sessione_.lock())
            s->accoda(false, json{{"id", id_}, {chiave, valore}}.dump(-1, ' ', false, json::error_handler_t::replace));
    }
    std::weak_ptr<Sessione> sessione_;
    json id_;
};

// No window here: the actions the page asks for are printed, so that a test can see them.
class FinestraStampata : public Finestra {
public:
    void minimizza() override { stampa({{"finestra", "minimizza"}}); }
    void alterna_massimizzata() override { stampa({{"finestra", "alterna_massimizzata"}}); }
    void chiudi() override { stampa({{"finestra", "chiudi"}}); }
    void inizia_trascinamento() override { stampa({{"finestra", "inizia_trascinamento"}}); }
};

// The core needs the services and the bridge needs the core, so the bridge is attached afterwards
// with `collega`; events emitted before that are dropped.
class ServiziWs : public nucleo::ApplicazioneSenzaDesktop {
public:
    void collega(Ponte& p) { ponte_ = &p; }
    void emetti(const std::string& evento, const json& dati) override {
        if (ponte_) ponte_->emetti(evento, dati);
    }
    nucleo::EsitoServizio apri_url(const std::string& indirizzo) override {
        stampa({{"apri_url", indirizzo}});
        return runtime::Vuoto{};
    }

private:
    Ponte* ponte_ = nullptr;
};

// Shared by reference with every connection's coroutine, so it must outlive the run of the
// io_context, as must the bridge and the output it refers to.
struct Servitore {
    std::string token;
    std::string origine_ws;  // ws://127.0.0.1:port
    UscitaWs& uscita;
    Ponte& ponte;
};

// Handles one text from the page. An object with "apri" is printed and gets no answer; any other
// object is a call with "id", "cmd" and optional "args". A value that is not an object is ignored,
// while a call whose "cmd" is missing or not a string is rejected under its id.
void su_messaggio(Servitore& s, const std::shared_ptr<Sessione>& sessione, const std::string& testo) {
    json msg = nucleo::leggi_json_limitato(testo);
    if (!msg.is_object()) return;
    if (const auto apri = msg.find("apri"); apri != msg.end()) return stampa({{"apri_url", *apri}});
    std::shared_ptr<nucleo::Risposta> risposta = std::make_shared<RispostaWs>(sessione, msg.value("id", json()));
    const auto cmd = msg.find("cmd");
    if (cmd == msg.end() || !cmd->is_string()) return risposta->rifiuta("unreadable call");
    // Only the presence of the key counts, not its value; "args" is then ignored and the bridge
    // receives an empty object.
    const bool grezzi = msg.contains("grezzi");
    json argomenti = json::object();
    if (auto args = msg.find("args"); args != msg.end() && !grezzi) argomenti = std::move(*args);
    s.ponte.chiama(cmd->get<std::string>(), std::move(argomenti), grezzi, std::move(risposta));
}

// Holds the session for as long as the page is connected. The request is taken by value because
// the handshake reads it across a suspension.
asio::awaitable<void> servi_ponte(Servitore& s, std::shared_ptr<Sessione> sessione,
                                  http::request<http::string_body> richiesta) {
    auto [errore] = co_await sessione->ws().async_accept(richiesta, asio::as_tuple(asio::use_awaitable));
    if (errore) co_return;
    // The old page's listeners and channels are silenced before the output switches to the new
    // session, since their callback ids would mean something else to the new page.
    s.ponte.nuova_pagina();
    s.uscita.collega(sessione);
    beast::flat_buffer buffer;
    while (true) {
        auto [e, n] = co_await sessione->ws().async_read(buffer, asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (e) break;
        su_messaggio(s, sessione, beast::buffers_to_string(buffer.data()));
        // Reads append to the buffer, so without this the next message would arrive glued to the
        // previous one.
        buffer.consume(buffer.size());
    }
    sessione->chiudi();
}

// Answers a plain request: 403 for the bridge paths without a valid token, 404 when no asset can
// be served, otherwise 200, the default status of a new response.
http::response<http::vector_body<std::uint8_t>> risposta_http(Servitore& s, std::string_view percorso,
                                                              bool token_valido) {
    http::response<http::vector_body<std::uint8_t>> r;
    if (percorso == percorso_script || percorso == percorso_ponte) {
        if (!token_valido) {
            r.result(http::status::forbidden);
            return r;
        }
        // The address is set before the bridge script so that it is there when the script runs.
        // Dumping it as JSON gives a quoted and escaped JavaScript string.
        const std::string testo = "window.__TESSIVAR_WS__ = " +
                                  json(s.origine_ws + std::string(percorso_ponte) + "?token=" + s.token).dump() +
                                  ";\n" + std::string(segno_prove) + std::string(script_ponte());
        r.body().assign(testo.begin(), testo.end());
        r.set(http::field::content_type, "text/javascript");
        return r;
    }
    // The WebSocket origin is passed on so that the page's policy lists it in connect-src; the
    // browser would otherwise refuse the connection.
    auto risorsa = servi(percorso, s.origine_ws);
    if (!risorsa) {
        r.result(http::status::not_found);
        return r;
    }
    r.body() = std::move(risorsa->corpo);
    r.set(http::field::content_type, risorsa->tipo);
    if (risorsa->politica) r.set("Content-Security-Policy", *risorsa->politica);
    return r;
}

// Serves requests on one socket until an error, a response that ends keep-alive, or an upgrade to
// the bridge, which takes the socket over. The buffer lives outside the loop because a read may
// already hold bytes of the next request.
asio::awaitable<void> servi_connessione(Servitore& s, tcp::socket socket) {
    beast::flat_buffer buffer;
    while (true) {
        http::request<http::string_body> richiesta;
        auto [errore, n] = co_await http::async_read(socket, buffer, richiesta, asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (errore) co_return;
        const std::string_view obiettivo = richiesta.target();
        const auto q = obiettivo.find('?');
        const auto percorso = obiettivo.substr(0, q);
        const auto query = q == std::string_view::npos ? std::string_view() : obiettivo.substr(q + 1);
        const bool token_valido = uguali_a_tempo_costante(parametro(query, "token"), s.token);
        if (websocket::is_upgrade(richiesta) && percorso == percorso_ponte && token_valido) {
            // Small messages (a typed key, its echo) leave at once instead of waiting for an acknowledgement.
            boost::system::error_code senza_ritardo;
            socket.set_option(tcp::no_delay(true), senza_ritardo);
            auto sessione = std::make_shared<Sessione>(std::move(socket));
            // `percorso` and `query` are views into `richiesta`, so they must not be used after
            // this move.
            co_await servi_ponte(s, std::move(sessione), std::move(richiesta));
            co_return;
        }
        // An upgrade with another path or without the right token gets 403, and the connection is
        // closed after it.
        auto risposta = websocket::is_upgrade(richiesta)
                            ? http::response<http::vector_body<std::uint8_t>>(http::status::forbidden, 11)
                            : risposta_http(s, percorso, token_valido);
        risposta.version(richiesta.version());
        // Set after the version, because the header needed to keep or close a connection differs
        // between HTTP 1.0 and 1.1.
        risposta.keep_alive(richiesta.keep_alive() && !websocket::is_upgrade(richiesta));
        risposta.prepare_payload();
        auto [e, m] = co_await http::async_write(socket, risposta, asio::as_tuple(asio::use_awaitable));
        (void)m;
        if (e || !risposta.keep_alive()) co_return;
    }
}

asio::awaitable<void> accetta(Servitore& s, tcp::acceptor& accettatore) {
    while (true) {
        auto [errore, socket] = co_await accettatore.async_accept(asio::as_tuple(asio::use_awaitable));
        if (errore) co_return;
        asio::co_spawn(accettatore.get_executor(), servi_connessione(s, std::move(socket)), asio::detached);
    }
}

}  // namespace

// Returns 2 for a token that is too short, 1 when the core cannot start or the port cannot be
// opened, and 0 once the event loop ends. The objects are declared in order of dependence, so the
// bridge is destroyed before the core, output and window it refers to.
int esegui_ponte_ws(std::string token) {
    if (token.size() < 16) {
        std::fprintf(stderr, "--prova-ponte needs a random token of at least 16 characters\n");
        return 2;
    }
    ServiziWs servizi;
    UscitaWs uscita;
    FinestraStampata finestra;
    NucleoOpaco nucleo(servizi);
    Ponte ponte(nucleo, uscita, finestra);
    servizi.collega(ponte);
    aggiungi_sonde(ponte, servizi);
    ponte.aggiungi_comando("prova_dialogo", [&servizi](const json& argomenti, nucleo::Invocazione& inv) {
        if (!argomenti.is_object()) return inv.risposta->rifiuta("prova_dialogo: bad arguments");
        servizi.risposta_dialogo(argomenti);
        inv.risposta->risolvi(nullptr);
    });
    if (auto errore = nucleo.imposta()) {
        std::fprintf(stderr, "errore all'avvio di Tessivar: %s\n", errore->c_str());
        return 1;
    }
    asio::io_context io(1);
    boost::system::error_code errore;
    tcp::acceptor accettatore(io);
    // Port 0 lets the system pick a free one; the real number is read back below, once the socket
    // is bound.
    const tcp::endpoint punto(asio::ip::make_address_v4("127.0.0.1"), 0);
    accettatore.open(punto.protocol(), errore);
    if (!errore) accettatore.bind(punto, errore);
    if (!errore) accettatore.listen(asio::socket_base::max_listen_connections, errore);
    if (errore) {
        std::fprintf(stderr, "cannot listen on loopback: %s\n", errore.message().c_str());
        return 1;
    }
    const auto porta = accettatore.local_endpoint().port();
    Servitore s{std::move(token), "ws://127.0.0.1:" + std::to_string(porta), uscita, ponte};
    asio::co_spawn(io, accetta(s, accettatore), asio::detached);
    // Printed only after `listen` has succeeded, so a client may connect as soon as it reads the
    // line; the system queues the connection until `io.run` accepts it.
    stampa({{"porta", porta}});
    io.run();
    return 0;
}

}  // namespace tessivar::guscio
