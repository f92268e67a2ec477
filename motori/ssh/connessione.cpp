#include "motori/ssh/connessione.hpp"

#include "motori/runtime/attese.hpp"
#include "motori/ssh/canale_sessione.hpp"
#include "motori/ssh/inoltri.hpp"
#include "motori/ssh/salto.hpp"
#include "motori/ssh/sftp_canale.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <sys/socket.h>
#include <unistd.h>

namespace tessivar::ssh {

namespace asio = boost::asio;
using interno::Albero;
using interno::Driver;

namespace {

constexpr std::chrono::milliseconds attesa_disconnessione{2000};

std::string hp(const std::string& host, std::uint16_t porta) { return host + ":" + std::to_string(porta); }

// Opens a direct-tcpip channel on session `esterna` to (host, porta) and hands the inner session one end of a
// socketpair whose other end the driver relays into that channel.
struct ApriInoltro {
    std::size_t esterna;
    std::string host;
    std::uint16_t porta;
    ssh_channel canale = nullptr;

    std::optional<Esito<Descrittore>> fallito(interno::SessioneLib& s, std::string motivo) {
        if (canale) ssh_channel_free(std::exchange(canale, nullptr));
        s.occupata = false;
        return Esito<Descrittore>(ErroreSsh::connessione("il jump host non raggiunge " + hp(host, porta) + ": " + motivo));
    }

    std::optional<Esito<Descrittore>> operator()(Albero& a, bool) {
        auto& s = *a.sessioni[esterna];
        s.occupata = true;
        if (!canale && !(canale = ssh_channel_new(s.sessione))) return fallito(s, ssh_get_error(s.sessione));
        const int r = ssh_channel_open_forward(canale, host.c_str(), porta, "127.0.0.1", 0);
        if (r == SSH_AGAIN) return std::nullopt;
        if (r != SSH_OK) return fallito(s, ssh_get_error(s.sessione));
        auto arrivati = interno::allarga_finestra(canale);
        int coppia[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, coppia) != 0)
            return fallito(s, std::strerror(errno));
        auto relay = std::make_unique<interno::Relay>();
        relay->canale = std::exchange(canale, nullptr);
        relay->fd = coppia[0];
        relay->verso_fd = std::move(arrivati);
        a.relay.push_back(std::move(relay));
        s.occupata = false;
        return Esito<Descrittore>(Descrittore(coppia[1]));
    }
};

// Sends each session's disconnect, innermost first; an inner session's message is relayed out before the session
// carrying it disconnects in turn.
struct Chiudi {
    std::optional<bool> operator()(Albero& a, bool) {
        for (std::size_t i = a.sessioni.size(); i-- > 0;) {
            // A session whose flush fails is broken: its channels end, but no disconnect message can follow.
            a.disconnetti(i, svuota(*a.sessioni[i]));
            if (i == 0) break;
            // The inner session's disconnect is still in the socketpair: carry it out before the outer one goes.
            auto& relay = *a.relay[i - 1];
            for (int giri = 0; giri < 100 && relay.servi(a.buffer); ++giri) {
            }
            (void)svuota(*a.sessioni[i - 1]);  // its own disconnect, next turn, says the rest
        }
        return true;
    }
    // False when the session is broken (its disconnect can no longer be sent); a timeout still counts as sent.
    static bool svuota(interno::SessioneLib& s) {
        const int r = ssh_blocking_flush(s.sessione, static_cast<int>(attesa_disconnessione.count()));
        return r != SSH_ERROR;
    }
};

}  // namespace

asio::awaitable<bool> CanaleTerminale::scrivi(std::vector<std::uint8_t> byte) {
    auto scrittura = interno::scrivi_canale(driver_, id_, std::move(byte));
    const bool fatto = co_await std::move(scrittura);
    co_return fatto;
}

asio::awaitable<EsitoVuoto> CanaleTerminale::ridimensiona(std::uint32_t colonne, std::uint32_t righe) {
    auto passo = [id = id_, colonne, righe](Albero& a, bool) -> std::optional<EsitoVuoto> {
        auto* c = a.canale(id);
        if (!c || c->finito || !c->canale) {
            // The channel has ended and libssh has let it go, so no request can go out: libssh's own words for a
            // request on a closed channel (the session's last error may be an older, unrelated one).
            return EsitoVuoto(ErroreSsh::connessione("Remote channel is closed"));
        }
        if (ssh_channel_change_pty_size(c->canale, static_cast<int>(colonne), static_cast<int>(righe)) == SSH_OK)
            return riuscito();
        return EsitoVuoto(ErroreSsh::connessione(ssh_get_error(c->sessione->sessione)));
    };
    auto esito = co_await driver_->esegui<EsitoVuoto>(std::move(passo));
    co_return esito;
}

namespace {
struct Riprendi final : interno::Operazione {
    std::uint64_t id;
    explicit Riprendi(std::uint64_t i) : id(i) {}
    bool avanza(Albero& a, interno::Istante) override {
        if (auto* c = a.canale(id)) c->sospeso = false;
        return true;
    }
};
}  // namespace

void CanaleTerminale::riprendi() { driver_->accoda(std::make_unique<Riprendi>(id_)); }

std::function<void()> CanaleTerminale::riprendi_debole() const {
    return [driver = std::weak_ptr<Driver>(driver_), id = id_] {
        if (auto d = driver.lock()) d->accoda(std::make_unique<Riprendi>(id));
    };
}

asio::awaitable<bool> CanaleTerminale::invia_eof() {
    auto passo = [id = id_](Albero& a, bool) -> std::optional<bool> {
        auto* c = a.canale(id);
        if (!c || c->finito || !c->canale) return false;
        return ssh_channel_send_eof(c->canale) == SSH_OK;
    };
    const bool fatto = co_await driver_->esegui<bool>(std::move(passo));
    co_return fatto;
}

namespace {
// The terminal and the shell are asked for without caring about the answer: a server that refuses the terminal
// (PermitTTY no, a key with no-pty) still runs the shell on plain pipes, and the session goes on either way.
// libssh 0.10 can only send these requests with a reply wanted, so a refusal is read and dropped here; only a
// broken connection still fails the open.
int rifiuto_ignorato(ssh_channel c, int r) {
    if (r == SSH_ERROR && ssh_get_error_code(ssh_channel_get_session(c)) == SSH_REQUEST_DENIED) return SSH_OK;
    return r;
}
}  // namespace

asio::awaitable<Esito<CanaleTerminale>> SessioneSsh::apri_terminale(std::uint32_t colonne, std::uint32_t righe,
                                                                   UscitaCanale uscita) {
    std::vector<interno::RichiestaCanale> richieste{
        [colonne, righe](ssh_channel c) {
            return rifiuto_ignorato(c, ssh_channel_request_pty_size(c, "xterm-256color", static_cast<int>(colonne),
                                                                    static_cast<int>(righe)));
        },
        [](ssh_channel c) { return rifiuto_ignorato(c, ssh_channel_request_shell(c)); }};
    uscita.all_arrivo = true;  // what came before a lost connection still reaches the terminal
    auto apertura = interno::apri_canale_sessione(driver_, salti_, std::move(richieste), std::move(uscita));
    auto id = co_await std::move(apertura);
    if (!id) co_return id.errore();
    CanaleTerminale canale;
    canale.driver_ = driver_;
    canale.id_ = *id;
    co_return canale;
}

asio::awaitable<Esito<Descrittore>> connetti_tcp(std::string host, std::uint16_t porta,
                                                  std::chrono::milliseconds limite) {
    using asio::ip::tcp;
    auto ex = co_await asio::this_coro::executor;
    auto prova = [](asio::any_io_executor ex, std::string host,
                    std::uint16_t porta) -> asio::awaitable<std::pair<boost::system::error_code, Descrittore>> {
        tcp::resolver risolutore(ex);
        auto [errore, indirizzi] =
            co_await risolutore.async_resolve(host, std::to_string(porta), asio::as_tuple(asio::use_awaitable));
        if (errore) co_return std::pair{errore, Descrittore()};
        tcp::socket socket(ex);
        auto [errore_connessione, punto] =
            co_await asio::async_connect(socket, indirizzi, asio::as_tuple(asio::use_awaitable));
        if (errore_connessione) co_return std::pair{errore_connessione, Descrittore()};
        boost::system::error_code rilascio;
        const int fd = socket.release(rilascio);
        co_return std::pair{rilascio, Descrittore(rilascio ? -1 : fd)};
    };
    auto tentativo = prova(ex, host, porta);
    auto esito = co_await runtime::con_scadenza(std::move(tentativo), limite);
    if (!esito) co_return ErroreSsh::connessione(hp(host, porta) + " non risponde");
    if (esito->first) co_return ErroreSsh::connessione(hp(host, porta) + ": " + esito->first.message());
    co_return std::move(esito->second);
}

asio::awaitable<Esito<SessioneSsh>> connetti(PianoConnessione piano) {
    std::vector<Salto> catena = std::move(piano.salti);
    if (piano.ultimo_salto) catena.push_back(std::move(*piano.ultimo_salto));
    const std::size_t salti = catena.size();
    catena.push_back(Salto{piano.host, piano.porta, piano.nome_utente, std::move(piano.autenticazione),
                           piano.accettata});
    auto driver = Driver::avvia();
    for (std::size_t i = 0; i < catena.size(); ++i) {
        auto& elemento = catena[i];
        Esito<Descrittore> stream = Descrittore();
        if (i == 0) {
            auto tcp = connetti_tcp(elemento.host, elemento.porta, piano.scadenze.tcp);
            stream = co_await std::move(tcp);
        } else {
            ApriInoltro inoltro{i - 1, elemento.host, elemento.porta};
            stream = co_await driver->esegui<Esito<Descrittore>>(std::move(inoltro));
        }
        if (!stream) co_return stream.errore();
        auto salto = interno::apri_salto(driver, i, *stream, elemento, *piano.host_noti, i < salti, piano.scadenze);
        auto aperto = co_await std::move(salto);
        if (!aperto) co_return aperto.errore();
    }
    auto inoltri = interno::avvia_inoltri(driver, salti, std::move(piano.inoltri));
    auto avviati = co_await std::move(inoltri);
    if (!avviati) co_return avviati.errore();
    SessioneSsh sessione;
    sessione.driver_ = std::move(driver);
    sessione.salti_ = salti;
    co_return sessione;
}

asio::awaitable<void> chiudi_connessione(const SessioneSsh& sessione) {
    if (!sessione.driver_) co_return;
    Chiudi chiudi;
    co_await sessione.driver_->esegui<bool>(std::move(chiudi));
}

}  // namespace tessivar::ssh
