#include "motori/ssh/inoltri.hpp"

#include "motori/ssh/connessione.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessivar::ssh::interno {

namespace {

constexpr const char* indirizzo_locale = "127.0.0.1";
constexpr std::string_view testo_porta_remota = "il server non apre la porta remota: ";
constexpr std::size_t buffer_copia = 4 << 20;  // measured: a quarter of it leaves the window short of OpenSSH's pace
// Out of descriptors, the waiting connection stays queued and the listener rests this long (as OpenSSH does) rather
// than waking the thread again at once.
constexpr std::chrono::seconds pausa_senza_descrittori{1};

bool invia_tutto(int fd, const std::vector<std::uint8_t>& byte) {
    if (byte.empty()) return true;
    // A few bytes on a socket that has sent nothing yet: they fit at once, or the client is gone.
    const ssize_t n = send(fd, byte.data(), byte.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return n == static_cast<ssize_t>(byte.size());
}

// libssh keeps a session "connected" after its socket failed; the status says it.
bool sessione_viva(ssh_session s) {
    return ssh_is_connected(s) && (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
}

bool copia_finita(const Relay& r) {
    if (!r.canale) return true;  // the session's disconnect took the channel
    const bool verso_fd_vuoto = r.inizio_verso_fd == r.verso_fd.size();
    const bool verso_canale_vuoto = r.inizio_verso_canale == r.verso_canale.size();
    // The channel ended: done once its bytes are out and the client has ended too or sent more than can go.
    return r.fine_canale && verso_fd_vuoto && (r.fine_fd || !verso_canale_vuoto);
}

// Connects to the local target of a forwarded channel on the runtime (a name may need a lookup, which the driver
// thread must not wait for), then hands the socket to the driver.
asio::awaitable<void> inoltro_remoto_conn(std::weak_ptr<Driver> driver, std::uint64_t id, std::string host,
                                          std::uint16_t porta) {
    using asio::ip::tcp;
    auto ex = co_await asio::this_coro::executor;
    Descrittore connesso;
    tcp::resolver risolutore(ex);
    auto [errore, indirizzi] =
        co_await risolutore.async_resolve(host, std::to_string(porta), asio::as_tuple(asio::use_awaitable));
    if (!errore) {
        tcp::socket socket(ex);
        auto [errore_connessione, punto] =
            co_await asio::async_connect(socket, indirizzi, asio::as_tuple(asio::use_awaitable));
        boost::system::error_code rilascio;
        boost::system::error_code suggerimento;
        if (!errore_connessione) socket.set_option(tcp::no_delay(true), suggerimento);  // a latency hint only
        if (!errore_connessione) socket.native_non_blocking(true, rilascio);
        if (!errore_connessione && !rilascio) {
            const int fd = socket.release(rilascio);
            if (!rilascio) connesso = Descrittore(fd);
        }
    }
    auto d = driver.lock();
    if (!d) co_return;
    struct Aggancia final : Operazione {
        std::uint64_t id;
        Descrittore fd;
        Aggancia(std::uint64_t i, Descrittore f) : id(i), fd(std::move(f)) {}
        bool avanza(Albero& a, Istante) override {
            if (a.inoltri) a.inoltri->aggancia_remoto(id, fd.rilascia());
            return true;
        }
    };
    d->accoda(std::make_unique<Aggancia>(id, std::move(connesso)));
}

}  // namespace

Ascolto::~Ascolto() {
    if (fd >= 0) close(fd);
}

ConnessioneInoltro::~ConnessioneInoltro() {
    if (canale) ssh_channel_free(canale);
    if (fd >= 0) close(fd);
}

Inoltri::Inoltri(SessioneLib& sessione, std::weak_ptr<Driver> driver, runtime::Filo filo)
    : sessione_(sessione), driver_(std::move(driver)), filo_(std::move(filo)) {}

Inoltri::~Inoltri() {
    connessioni_.clear();
    for (auto& [id, canale] : remoti_in_attesa_) ssh_channel_free(canale);
}

EsitoVuoto Inoltri::ascolta(const InoltroPorta& inoltro) {
    auto errore = [&] { return ErroreSsh::inoltro(inoltro.porta, std::strerror(errno)); };
    Ascolto a;
    a.inoltro = inoltro;
    a.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (a.fd < 0) return errore();
    const int uno = 1;
    if (setsockopt(a.fd, SOL_SOCKET, SO_REUSEADDR, &uno, sizeof uno) != 0) return errore();
    sockaddr_in indirizzo{};
    indirizzo.sin_family = AF_INET;
    indirizzo.sin_port = htons(inoltro.porta);
    indirizzo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(a.fd, reinterpret_cast<sockaddr*>(&indirizzo), sizeof indirizzo) != 0) return errore();
    if (listen(a.fd, SOMAXCONN) != 0) return errore();
    socklen_t n = sizeof indirizzo;
    if (inoltro.tipo == TipoInoltro::Locale && getsockname(a.fd, reinterpret_cast<sockaddr*>(&indirizzo), &n) != 0)
        return errore();
    ascolti_.push_back(std::move(a));
    return riuscito();
}

void Inoltri::ricorda_remoto(const InoltroPorta& inoltro) {
    inoltri_remoti_[inoltro.porta] = {inoltro.host, inoltro.porta_destinazione};
}

// ascolto_locale and ascolto_socks: every connection waiting on the listener. Running out of descriptors pauses
// the listener; any other failure but "try again" ends it for the rest of the session.
bool Inoltri::accetta(Ascolto& ascolto, Istante adesso) {
    bool mosso = false;
    while (ascolto.fd >= 0 && adesso >= ascolto.in_pausa_fino) {
        sockaddr_in pari{};
        socklen_t n = sizeof pari;
        const int fd = accept4(ascolto.fd, reinterpret_cast<sockaddr*>(&pari), &n, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) break;
            if (errno == EMFILE || errno == ENFILE) {
                ascolto.in_pausa_fino = adesso + pausa_senza_descrittori;
                break;
            }
            close(std::exchange(ascolto.fd, -1));
            break;
        }
        // As the session's own socket: small writes (keystrokes of a protocol carried inside) must not wait.
        const int uno = 1;
        (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &uno, sizeof uno);  // only a latency hint if refused
        auto c = std::make_unique<ConnessioneInoltro>();
        c->fd = fd;
        c->porta_origine = ntohs(pari.sin_port);
        if (ascolto.inoltro.tipo == TipoInoltro::Dinamico) {
            c->socks = true;
            c->fase = ConnessioneInoltro::Fase::Socks;
        } else {
            c->host = ascolto.inoltro.host;
            c->porta = ascolto.inoltro.porta_destinazione;
        }
        connessioni_.push_back(std::move(c));
        mosso = true;
    }
    return mosso;
}

// A SOCKS client's negotiation, from its greeting to its CONNECT request: reads no more than the next field needs,
// answers as the negotiation says, and once the request is complete goes on to open the channel to its destination.
bool Inoltri::inoltro_socks(ConnessioneInoltro& c) {
    using Stato = NegoziazioneSocks::Stato;
    std::uint8_t byte[256];
    const ssize_t n = recv(c.fd, byte, c.negoziazione.mancanti(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
    if (n <= 0) {
        c.finita = true;
        return true;
    }
    const auto passo = c.negoziazione.alimenta({byte, static_cast<std::size_t>(n)});
    if (!invia_tutto(c.fd, passo.risposta) || passo.stato == Stato::Chiudi) {
        c.finita = true;
        return true;
    }
    if (passo.stato == Stato::Connetti) {
        c.host = c.negoziazione.host();
        c.porta = c.negoziazione.porta();
        c.fase = ConnessioneInoltro::Fase::Apertura;
    }
    return true;
}

// The direct-tcpip channel of a local or SOCKS connection; a refusal closes the client (after the SOCKS reply).
bool Inoltri::apri_canale(ConnessioneInoltro& c) {
    if (!c.canale && !(c.canale = ssh_channel_new(sessione_.sessione))) {
        c.finita = true;
        return true;
    }
    const int r = ssh_channel_open_forward(c.canale, c.host.c_str(), c.porta, indirizzo_locale, c.porta_origine);
    if (r == SSH_AGAIN) return false;
    if (r != SSH_OK) {
        if (c.socks) invia_tutto(c.fd, risposta_socks::connessione_rifiutata);
        c.finita = true;
        return true;
    }
    if (c.socks && !invia_tutto(c.fd, risposta_socks::riuscita)) {
        c.finita = true;
        return true;
    }
    c.copia = std::make_unique<Relay>();
    c.copia->canale = std::exchange(c.canale, nullptr);
    c.copia->fd = std::exchange(c.fd, -1);
    c.fase = ConnessioneInoltro::Fase::Copia;
    return true;
}

bool Inoltri::servi_connessione(ConnessioneInoltro& c) {
    switch (c.fase) {
        case ConnessioneInoltro::Fase::Socks: return inoltro_socks(c);
        case ConnessioneInoltro::Fase::Apertura: return apri_canale(c);
        case ConnessioneInoltro::Fase::Copia: {
            if (!buffer_) buffer_.emplace(buffer_copia);
            const bool mosso = c.copia->servi(*buffer_);
            if (copia_finita(*c.copia)) c.finita = true;
            return mosso || c.finita;
        }
    }
    return false;
}

// The forwarded-tcpip channels the server opened: each to its port's local target, or released untouched.
bool Inoltri::accetta_remoti() {
    bool mosso = false;
    int porta = 0;
    while (ssh_channel canale = ssh_channel_open_forward_port(sessione_.sessione, 0, &porta, nullptr, nullptr)) {
        mosso = true;
        const auto d = inoltri_remoti_.find(static_cast<std::uint32_t>(porta));
        if (d == inoltri_remoti_.end()) {
            ssh_channel_free(canale);
            continue;
        }
        const auto id = prossimo_remoto_++;
        remoti_in_attesa_[id] = canale;
        filo_.avvia(inoltro_remoto_conn(driver_, id, d->second.host, d->second.porta));
    }
    return mosso;
}

void Inoltri::aggancia_remoto(std::uint64_t id, int fd) {
    Descrittore tenuto(fd);
    const auto it = remoti_in_attesa_.find(id);
    if (it == remoti_in_attesa_.end()) return;  // the session went first
    ssh_channel canale = it->second;
    remoti_in_attesa_.erase(it);
    if (tenuto.fd() < 0) {
        ssh_channel_free(canale);
        return;
    }
    auto c = std::make_unique<ConnessioneInoltro>();
    c->copia = std::make_unique<Relay>();
    c->copia->canale = canale;
    c->copia->fd = tenuto.rilascia();
    c->fase = ConnessioneInoltro::Fase::Copia;
    connessioni_.push_back(std::move(c));
}

// A session that is gone forwards nothing more: its listeners close, and its channels have nothing more to give.
void Inoltri::sessione_finita() {
    ascolti_.clear();
    for (auto& c : connessioni_) {
        if (c->copia) c->copia->fine_canale = true;
        if (c->fase != ConnessioneInoltro::Fase::Copia) c->finita = true;
    }
    for (auto& [id, canale] : remoti_in_attesa_) ssh_channel_free(canale);
    remoti_in_attesa_.clear();
}

bool Inoltri::servi(Istante adesso) {
    bool mosso = false;
    if (!scollegata_ && !sessione_viva(sessione_.sessione)) {
        sessione_finita();
        scollegata_ = true;
        mosso = true;
    }
    for (auto& a : ascolti_) mosso = accetta(a, adesso) || mosso;
    std::erase_if(ascolti_, [](const Ascolto& a) { return a.fd < 0; });
    for (auto& c : connessioni_) mosso = servi_connessione(*c) || mosso;
    std::erase_if(connessioni_, [](const auto& c) { return c->finita; });
    if (!scollegata_ && !sessione_.occupata && !inoltri_remoti_.empty()) mosso = accetta_remoti() || mosso;
    return mosso;
}

void Inoltri::descrittori(std::vector<pollfd>& fds, std::optional<Istante>& sveglia) const {
    const auto adesso = std::chrono::steady_clock::now();
    for (const auto& a : ascolti_) {
        if (adesso >= a.in_pausa_fino) {
            fds.push_back({a.fd, POLLIN, 0});
        } else if (!sveglia || a.in_pausa_fino < *sveglia) {
            sveglia = a.in_pausa_fino;
        }
    }
    for (const auto& c : connessioni_) {
        if (c->fase == ConnessioneInoltro::Fase::Socks) fds.push_back({c->fd, POLLIN, 0});
        if (c->fase != ConnessioneInoltro::Fase::Copia) continue;
        const Relay& r = *c->copia;
        short eventi = 0;
        if (r.inizio_verso_canale == r.verso_canale.size() && !r.fine_fd) eventi |= POLLIN;
        if (r.inizio_verso_fd < r.verso_fd.size()) eventi |= POLLOUT;
        if (eventi) fds.push_back({r.fd, eventi, 0});
    }
}

void Inoltri::disconnetti(const SessioneLib& s) {
    if (&s != &sessione_ || scollegata_) return;
    // libssh frees every channel of the session with its disconnect: ours let go of them first.
    for (auto& c : connessioni_) {
        c->canale = nullptr;
        if (c->copia) c->copia->canale = nullptr;
    }
    remoti_in_attesa_.clear();
    sessione_finita();
    scollegata_ = true;
}

namespace {

// One forward of the plan, on the driver thread.
struct AvviaInoltro {
    std::size_t indice;
    InoltroPorta inoltro;
    std::weak_ptr<Driver> driver;
    runtime::Filo filo;
    bool richiesta = false;

    std::optional<EsitoVuoto> operator()(Albero& a, bool) {
        auto& s = *a.sessioni[indice];
        if (!a.inoltri) a.inoltri = std::make_unique<Inoltri>(s, driver, filo);
        if (inoltro.tipo != TipoInoltro::Remoto) return a.inoltri->ascolta(inoltro);
        if (!richiesta) {
            richiesta = true;
            a.inoltri->ricorda_remoto(inoltro);
        }
        s.occupata = true;
        int assegnata = 0;
        const int r = ssh_channel_listen_forward(s.sessione, indirizzo_locale, inoltro.porta, &assegnata);
        if (r == SSH_AGAIN) return std::nullopt;
        s.occupata = false;
        if (r == SSH_OK) return riuscito();
        return EsitoVuoto(ErroreSsh::inoltro(inoltro.porta, std::string(testo_porta_remota) + ssh_get_error(s.sessione)));
    }
};

}  // namespace

asio::awaitable<EsitoVuoto> avvia_inoltri(const std::shared_ptr<Driver>& driver, std::size_t indice,
                                          std::vector<InoltroPorta> inoltri) {
    // One strand for the connection's forwards, on the runtime the plan was connected from.
    const auto filo = runtime::Filo::nuovo(co_await asio::this_coro::executor);
    for (auto& inoltro : inoltri) {
        AvviaInoltro avvia{indice, std::move(inoltro), driver, filo};
        auto esito = co_await driver->esegui<EsitoVuoto>(std::move(avvia));
        if (!esito) co_return esito;
    }
    co_return riuscito();
}

}  // namespace tessivar::ssh::interno
