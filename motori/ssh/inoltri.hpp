#pragma once
// Inside the SSH module only: the port forwards of a connection tree's target session, served by the tree's driver
// thread beside its other channels. Listeners on 127.0.0.1 hand each accepted connection to a direct-tcpip channel,
// to a fixed target or to the one a SOCKS5 client names; the server's forwarded-tcpip channels are connected to a
// local target. Everything here lives in the tree: listeners and connections go with the session (a failed connect,
// `chiudi_connessione`, the last handle released, the target session lost).
#include "motori/ssh/albero.hpp"
#include "motori/runtime/filo.hpp"
#include "motori/ssh/driver.hpp"
#include "motori/ssh/errore_ssh.hpp"
#include "motori/ssh/piano.hpp"
#include "motori/ssh/socks.hpp"


#include <map>
#include <optional>

namespace tessivar::ssh::interno {

struct Ascolto {
    Ascolto() = default;
    Ascolto(Ascolto&& altro) noexcept
        : fd(std::exchange(altro.fd, -1)), inoltro(std::move(altro.inoltro)), in_pausa_fino(altro.in_pausa_fino) {}
    Ascolto& operator=(Ascolto&& altro) noexcept {
        std::swap(fd, altro.fd);
        std::swap(inoltro, altro.inoltro);
        std::swap(in_pausa_fino, altro.in_pausa_fino);
        return *this;
    }
    ~Ascolto();
    int fd = -1;
    InoltroPorta inoltro;  // Locale or Dinamico
    Istante in_pausa_fino{};  // out of descriptors: no accept before then
};

// One forwarded connection: the SOCKS negotiation when there is one, the channel being opened, then the copy.
struct ConnessioneInoltro {
    enum class Fase { Socks, Apertura, Copia };
    ConnessioneInoltro() = default;
    ConnessioneInoltro(const ConnessioneInoltro&) = delete;
    ConnessioneInoltro& operator=(const ConnessioneInoltro&) = delete;
    ~ConnessioneInoltro();

    Fase fase = Fase::Apertura;
    bool socks = false;
    int fd = -1;                   // the local socket, until the copy takes it
    ssh_channel canale = nullptr;  // until the copy takes it
    std::uint16_t porta_origine = 0;
    std::string host;
    std::uint16_t porta = 0;
    NegoziazioneSocks negoziazione;
    std::unique_ptr<Relay> copia;
    bool finita = false;
};

class Inoltri {
public:
    // The connections to the local targets of Remoto forwards are made on `filo`, the forwards' strand.
    Inoltri(SessioneLib& sessione, std::weak_ptr<Driver> driver, runtime::Filo filo);
    Inoltri(const Inoltri&) = delete;
    Inoltri& operator=(const Inoltri&) = delete;
    ~Inoltri();

    SessioneLib& sessione() { return sessione_; }
    // A listener on 127.0.0.1 for a Locale or Dinamico forward; `Inoltro` with the system's text on failure.
    EsitoVuoto ascolta(const InoltroPorta& inoltro);
    // The target of a Remoto forward's port, replacing an earlier one; kept for the session's life.
    void ricorda_remoto(const InoltroPorta& inoltro);
    // The local connection for the forwarded channel `id` is made (`fd`), or failed (-1).
    void aggancia_remoto(std::uint64_t id, int fd);

    bool servi(Istante adesso);
    // The descriptors to wait on; `sveglia` moves earlier for a listener that pauses.
    void descrittori(std::vector<pollfd>& fds, std::optional<Istante>& sveglia) const;
    // Session `s` is about to send its disconnect, which frees its channels in libssh.
    void disconnetti(const SessioneLib& s);
    // The copies' read buffer, once the first connection has made it; its tree gives its pages back with its own.
    BufferLettura* buffer() { return buffer_ ? &*buffer_ : nullptr; }

private:
    struct Destinazione {
        std::string host;
        std::uint16_t porta = 0;
    };
    bool accetta(Ascolto& ascolto, Istante adesso);
    bool servi_connessione(ConnessioneInoltro& c);
    bool inoltro_socks(ConnessioneInoltro& c);
    bool apri_canale(ConnessioneInoltro& c);
    bool accetta_remoti();
    void sessione_finita();

    SessioneLib& sessione_;
    std::weak_ptr<Driver> driver_;
    runtime::Filo filo_;
    bool scollegata_ = false;
    std::vector<Ascolto> ascolti_;
    std::vector<std::unique_ptr<ConnessioneInoltro>> connessioni_;
    std::map<std::uint32_t, Destinazione> inoltri_remoti_;
    std::map<std::uint64_t, ssh_channel> remoti_in_attesa_;  // forwarded channels waiting for their local connection
    std::uint64_t prossimo_remoto_ = 1;
    // The read buffer of every copy: a channel read asks libssh for this much, which is what keeps the window as
    // wide as OpenSSH's; mapped with the first connection, its pages resident only between a burst and the quiet
    // after it.
    std::optional<BufferLettura> buffer_;
};

// Starts the plan's forwards on session `indice` (the target), in order; the first failure ends the connect.
asio::awaitable<EsitoVuoto> avvia_inoltri(const std::shared_ptr<Driver>& driver, std::size_t indice,
                                          std::vector<InoltroPorta> inoltri);

}  // namespace tessivar::ssh::interno
