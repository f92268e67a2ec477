/*
 * Opens a Telnet connection and then runs it as two tasks on one strand, a reader and a writer.
 * The session's bytes pass through a bounded queue to the writer, which encodes and sends them;
 * the server's bytes are parsed by the reader, which hands the data to `UscitaTelnet` and the
 * protocol replies to the writer through a second queue. Either task ends the link by setting the
 * shared `chiuso`, which wakes the other and makes later sends and resizes fail. `connetti_telnet`
 * comes first, and its socket goes to `avvia_telnet`.
 */
#include "motori/telnet/collegamento.hpp"

#include "motori/telnet/protocollo.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>

namespace tessivar::telnet {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Coda = CollegamentoTelnet::Coda;
using Chiuso = runtime::Osservato<bool>;
// Error codes come back as the first element of the result instead of being thrown, so an ordinary
// network failure is handled where it happens.
constexpr auto senza_eccezioni = asio::as_tuple(asio::use_awaitable);

ErroreTelnet ErroreTelnet::io(std::string testo, int numero) {
    ErroreTelnet e;
    e.tipo = Tipo::Io;
    e.testo = std::move(testo);
    e.numero = numero;
    return e;
}

ErroreTelnet ErroreTelnet::non_risponde(std::string host, std::uint16_t porta) {
    ErroreTelnet e;
    e.tipo = Tipo::NonRisponde;
    e.host = std::move(host);
    e.porta = porta;
    return e;
}

std::string ErroreTelnet::messaggio() const {
    switch (tipo) {
    case Tipo::NonConfermato: return "Telnet non è cifrato: serve la conferma esplicita";
    case Tipo::Io: return testo;
    case Tipo::NonRisponde: return host + ":" + std::to_string(porta) + " non risponde";
    case Tipo::Chiusa: break;
    }
    return "sessione chiusa";
}

// Tests the value before waiting, so a flag that is already true returns at once. It also returns
// when no sender is left, which callers treat as closing. It serves as one side of the `||` races
// below.
asio::awaitable<void> attendi_vero(Chiuso& osservato, Chiuso::Ricevitore& ricevitore) {
    while (!osservato.leggi()) {
        const bool nuovo = co_await ricevitore.cambiato();
        if (!nuovo) co_return;  // no sender left
    }
}

namespace {

// The errno travels only for the system's own errors; a resolver's or the library's code means nothing to a reader.
ErroreTelnet errore_io(const boost::system::error_code& ec) {
    return ErroreTelnet::io(ec.message(), ec.category() == boost::system::system_category() ? ec.value() : 0);
}

// Keeps a size within what 16 bits can carry and never zero: 0 becomes 1 and 70000 becomes 65535.
std::uint16_t limita(std::uint32_t v) { return std::uint16_t(std::clamp<std::uint32_t>(v, 1, 65535)); }

// The connect itself, run on the link's strand so that the socket is made there and its race with the timer runs
// there too.
// The outcome goes to `esito`, which the caller's frame holds while it waits: co_spawn needs a result with a default
// value, which a socket has not.
asio::awaitable<void> connetti_su_strand(std::string host, std::uint16_t porta,
                                         std::chrono::steady_clock::duration limite,
                                         std::optional<EsitoConnessione>& esito) {
    auto executor = co_await asio::this_coro::executor;
    Socket socket(executor);
    asio::ip::tcp::resolver risolutore(executor);
    boost::system::error_code errore;
    auto prova = [](asio::ip::tcp::resolver& r, Socket& s, const std::string& h, std::uint16_t p,
                    boost::system::error_code& e) -> asio::awaitable<void> {
        auto [ec, indirizzi] = co_await r.async_resolve(h, std::to_string(p), senza_eccezioni);
        if (!ec) std::tie(ec, std::ignore) = co_await asio::async_connect(s, indirizzi, senza_eccezioni);
        e = ec;
    };
    // One limit covers both the name lookup and the connection attempts. A failed lookup skips the
    // connect and leaves its own code in `errore`.
    const bool in_tempo = co_await runtime::con_scadenza(prova(risolutore, socket, host, porta, errore), limite);
    // The timeout is judged before `errore`, so an attempt cut short is reported as no answer,
    // whatever code it left behind.
    if (!in_tempo) {
        esito.emplace(ErroreTelnet::non_risponde(std::move(host), porta));
    } else if (errore) {
        esito.emplace(errore_io(errore));
    } else {
        boost::system::error_code ignorato;
        socket.set_option(asio::ip::tcp::no_delay(true), ignorato);  // a failure only costs latency
        esito.emplace(std::move(socket));
    }
}

// Why the writer ended, for the reader's end; both tasks run on the link's strand.
using MotivoScrittura = std::shared_ptr<std::optional<ErroreTelnet>>;

// Writes the whole list unless `chiuso` turns true first; false when the writer must close, with `motivo` set for
// a write error.
asio::awaitable<bool> scrivi_tutto(Socket& socket, const std::vector<std::uint8_t>& byte, Chiuso& chiuso,
                                   Chiuso::Ricevitore& ricevitore, std::optional<ErroreTelnet>& motivo) {
    if (byte.empty()) co_return true;
    // `||` cancels the side that loses. If closing wins, the list may have been sent only in part,
    // which is acceptable only because the link is ending and nothing more is written after it.
    auto esito = co_await (asio::async_write(socket, asio::buffer(byte), senza_eccezioni) ||
                           attendi_vero(chiuso, ricevitore));
    if (esito.index() == 1) co_return false;
    const auto errore = std::get<0>(std::get<0>(esito));
    if (errore) motivo = errore_io(errore);
    co_return !errore;
}

struct Scrittore {
    std::shared_ptr<Socket> socket;
    Coda::Ricevitore uscita;
    Coda::Ricevitore negoziazione;
    std::shared_ptr<std::atomic<bool>> binario_locale;
    std::shared_ptr<Chiuso> chiuso;
    MotivoScrittura motivo;
};

// Closing first, then protocol replies, then the session's bytes.
asio::awaitable<void> scrittore_telnet(Scrittore s) {
    auto ricevitore = s.chiuso->ricevitore();
    // Lives outside the loop because the encoding carries it from one list to the next:
    // `invia_byte_telnet` may split the session's bytes anywhere, even between a CR and its LF.
    bool cr_in_sospeso = false;
    try {
        for (;;) {
            if (s.chiuso->leggi()) break;
            // The `continue` returns to the top after each list, so all waiting replies go out
            // before the next piece of session data, and closing is checked between any two
            // writes.
            if (auto lista = s.negoziazione.prova_ricevi()) {
                if (!co_await scrivi_tutto(*s.socket, *lista, *s.chiuso, ricevitore, *s.motivo)) break;
                continue;
            }
            if (auto lista = s.uscita.prova_ricevi()) {
                auto codificata = codifica_uscita(*lista, cr_in_sospeso, s.binario_locale->load(std::memory_order_relaxed));
                // Frees the raw list before a write that may wait long on a slow server; only the
                // encoded copy is held meanwhile.
                lista.reset();
                if (!co_await scrivi_tutto(*s.socket, codificata, *s.chiuso, ricevitore, *s.motivo)) break;
                continue;
            }
            // Reached only when neither queue had a list to give. The end of either one is enough
            // to close the link.
            if (s.negoziazione.finita() || s.uscita.finita()) break;
            // Which side woke the loop does not matter, as the next turn tests everything again.
            co_await (attendi_vero(*s.chiuso, ricevitore) || s.negoziazione.attendi() || s.uscita.attendi());
        }
    } catch (const std::exception& e) {
        *s.motivo = ErroreTelnet::io(e.what(), 0);
    }
    // Runs on every way out of the loop, the exception included. `motivo` has to be set before
    // this line, because the reader wakes on `chiuso` and then reads the reason.
    s.chiuso->invia(true);
    boost::system::error_code ignorato;
    // Shuts down the sending side only; the reader shares the socket and may still be using it.
    s.socket->shutdown(Socket::shutdown_send, ignorato);  // the server may already be gone
}

struct Lettore {
    StatoTelnet stato;
    std::shared_ptr<Socket> socket;
    Coda::Mittente negoziazione;
    std::shared_ptr<runtime::Osservato<Dimensioni>> dimensioni;
    std::shared_ptr<std::atomic<bool>> binario_locale;
    std::shared_ptr<std::atomic<bool>> eco_remota;
    std::shared_ptr<Chiuso> chiuso;
    MotivoScrittura motivo_scrittura;
    std::shared_ptr<UscitaTelnet> uscita;
};

enum class Passo : std::uint8_t { Avanti, Fine };

// Hands the replies to the writer, waiting for room unless `chiuso` turns true.
asio::awaitable<Passo> consegna_repliche(Lettore& l, std::vector<std::uint8_t>& repliche, Chiuso::Ricevitore& r) {
    if (repliche.empty()) co_return Passo::Avanti;
    // A full queue would otherwise hold the reader for as long as the server refuses to take
    // bytes; the race lets closing free it.
    auto esito = co_await (l.negoziazione.invia_attendendo(std::move(repliche), 1) || attendi_vero(*l.chiuso, r));
    // The vector was moved from; this makes it surely empty for the next turn, which appends to it
    // again.
    repliche = {};
    if (esito.index() == 1 || !std::get<0>(esito)) co_return Passo::Fine;
    co_return Passo::Avanti;
}

// One turn: a size change, else a read (without waiting when data is there), else a wait for the first of the
// three. Answers the end when the link is over, with `motivo` set for a read error.
asio::awaitable<Passo> turno(Lettore& l, std::vector<std::uint8_t>& buffer, std::vector<std::uint8_t>& repliche,
                             Chiuso::Ricevitore& r_chiuso, runtime::Osservato<Dimensioni>::Ricevitore& r_dim,
                             std::uint64_t& generazione, std::optional<ErroreTelnet>& motivo) {
    if (l.chiuso->leggi()) co_return Passo::Fine;
    const auto d = r_dim.leggi();
    // Compares generations, not sizes, so several resizes between two turns collapse into one:
    // going from generation 1 to 3 sends a single update with the latest size.
    if (d.generazione != generazione) {
        generazione = d.generazione;
        l.stato.naws_colonne = d.colonne;
        l.stato.naws_righe = d.righe;
        invia_naws(l.stato, repliche);
        co_return co_await consegna_repliche(l, repliche, r_chiuso);
    }
    boost::system::error_code ec;
    const std::size_t n = l.socket->read_some(asio::buffer(buffer), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        // Waiting for readability takes no bytes from the socket, so when a size change wins and
        // the wait is cancelled, no data is lost. The next turn does the actual read.
        auto esito = co_await (attendi_vero(*l.chiuso, r_chiuso) ||
                               l.socket->async_wait(Socket::wait_read, senza_eccezioni) || r_dim.cambiato());
        if (esito.index() == 0) co_return Passo::Fine;
        if (esito.index() == 1 && std::get<0>(std::get<1>(esito))) {
            motivo = errore_io(std::get<0>(std::get<1>(esito)));
            co_return Passo::Fine;
        }
        co_return Passo::Avanti;
    }
    // An orderly close by the server leaves `motivo` empty, so it is not reported as a read error.
    if (ec == asio::error::eof) co_return Passo::Fine;
    if (ec) {
        motivo = errore_io(ec);
        co_return Passo::Fine;
    }
    auto dati = elabora_telnet(l.stato, std::span(buffer).first(n), repliche);
    // Both flags are updated before the data is handed on, so whoever reacts to this output sees
    // the options as they stand after it. Relaxed order is enough because no other data is
    // published through them.
    l.binario_locale->store(l.stato.opzioni_locali[opzione::BINARY] == StatoOpzione::Attiva, std::memory_order_relaxed);
    l.eco_remota->store(l.stato.opzioni_remote[opzione::ECHO] == StatoOpzione::Attiva, std::memory_order_relaxed);
    // Nothing more is read until the session has taken this data, so a slow consumer ends up
    // slowing the server through TCP.
    if (!dati.empty()) co_await l.uscita->dati(std::move(dati));
    co_return co_await consegna_repliche(l, repliche, r_chiuso);
}

asio::awaitable<void> compito_telnet(Lettore l) {
    std::vector<std::uint8_t> buffer(buffer_lettura);
    std::vector<std::uint8_t> repliche;
    auto r_chiuso = l.chiuso->ricevitore();
    auto r_dim = l.dimensioni->ricevitore();
    std::uint64_t generazione = r_dim.leggi().generazione;  // the first size counts as seen
    std::optional<ErroreTelnet> motivo;
    try {
        // `turno` tries a read before it waits; on a blocking socket that read would hold the
        // strand's thread, and the writer with it.
        l.socket->non_blocking(true);
        while (co_await turno(l, buffer, repliche, r_chiuso, r_dim, generazione, motivo) == Passo::Avanti) {
        }
    } catch (const std::exception& e) {
        motivo = ErroreTelnet::io(e.what(), 0);
    }
    l.chiuso->invia(true);
    // A link that ended on a failed write says so, unless the read failed too.
    if (!motivo) motivo = *l.motivo_scrittura;
    l.uscita->fine(std::move(motivo));
}

}  // namespace

asio::awaitable<EsitoConnessione> connetti_telnet(const runtime::Filo& filo, std::string host, std::uint16_t porta,
                                                  std::chrono::steady_clock::duration limite) {
    // The spawned coroutine keeps a reference to this variable, so it must stay in this frame
    // until the await below ends. Each of its three outcomes fills it, which is what makes the
    // final dereference valid.
    std::optional<EsitoConnessione> esito;
    auto connessione =
        asio::co_spawn(filo.executor(), connetti_su_strand(std::move(host), porta, limite, esito), asio::use_awaitable);
    co_await std::move(connessione);
    co_return std::move(*esito);
}

// Sends in pieces of at most `pezzo_uscita` bytes, each waiting for room in the queue, so a slow
// server slows the caller. If the link closes midway the call fails although earlier pieces may
// already have gone out. Empty input succeeds without queueing anything.
asio::awaitable<EsitoTelnetVuoto> CollegamentoTelnet::invia_byte_telnet(std::vector<std::uint8_t> byte) {
    const ErroreTelnet chiusa{};
    if (chiuso_->leggi()) co_return chiusa;
    for (std::size_t da = 0; da < byte.size(); da += pezzo_uscita) {
        const auto a = std::min(byte.size(), da + pezzo_uscita);
        std::vector<std::uint8_t> pezzo(byte.begin() + std::ptrdiff_t(da), byte.begin() + std::ptrdiff_t(a));
        const bool inviato = co_await uscita_.invia_attendendo(std::move(pezzo), 1);
        if (!inviato) co_return chiusa;
    }
    co_return runtime::Vuoto{};
}

EsitoTelnetVuoto CollegamentoTelnet::ridimensiona_telnet(std::uint32_t colonne, std::uint32_t righe) {
    if (chiuso_->leggi()) return ErroreTelnet{};
    // Replaces the observed value rather than queueing, so it does not wait. The counter is raised
    // first: the first resize must differ from the generation 0 that `avvia_telnet` starts with.
    dimensioni_->invia(Dimensioni{limita(colonne), limita(righe), ++generazione_});
    return runtime::Vuoto{};
}

std::shared_ptr<CollegamentoTelnet> avvia_telnet(const runtime::Filo& filo, Socket socket, std::uint16_t colonne,
                                                 std::uint16_t righe, std::shared_ptr<UscitaTelnet> uscita) {
    auto condiviso = std::make_shared<Socket>(std::move(socket));
    StatoTelnet stato(limita(colonne), limita(righe));
    auto [uscita_m, uscita_r] = Coda::crea(0, capacita_code);
    // The opening negotiation is queued before either task starts, so it is the first thing the
    // writer sends.
    auto [negoziazione_m, negoziazione_r] = Coda::crea(0, capacita_code);
    (void)negoziazione_m.invia(negoziazione_iniziale(stato), 1);
    auto chiuso = std::make_shared<Chiuso>(false);
    // Takes the clamped size from `stato`, and must do so before `stato` is moved into the reader
    // below.
    auto dimensioni = std::make_shared<runtime::Osservato<Dimensioni>>(Dimensioni{stato.naws_colonne, stato.naws_righe, 0});
    auto binario = std::make_shared<std::atomic<bool>>(false);
    auto eco = std::make_shared<std::atomic<bool>>(false);
    auto motivo = std::make_shared<std::optional<ErroreTelnet>>();
    filo.avvia(scrittore_telnet(
        Scrittore{condiviso, std::move(uscita_r), std::move(negoziazione_r), binario, chiuso, motivo}));
    filo.avvia(compito_telnet(Lettore{std::move(stato), condiviso, std::move(negoziazione_m), dimensioni, binario, eco,
                                      chiuso, motivo, std::move(uscita)}));
    return std::make_shared<CollegamentoTelnet>(std::move(uscita_m), std::move(dimensioni), std::move(chiuso),
                                                std::move(eco));
}

}  // namespace tessivar::telnet
