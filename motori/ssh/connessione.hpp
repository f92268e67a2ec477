#pragma once
// The connect chain: one connection plan becomes one authenticated SSH session with the target, reached over TCP
// or through jump hosts (each later session travels in a direct-tcpip channel of the one before it); the terminal
// channel on that session; and the orderly close. All libssh work of one chain runs on that chain's own driver
// thread; these handles can only post requests to it.
#include "motori/runtime/descrittore.hpp"
#include "motori/ssh/errore_ssh.hpp"
#include "motori/ssh/piano.hpp"
#include "motori/ssh/uscita_canale.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessivar::ssh {

namespace interno {
class Driver;
}

// A connected socket descriptor, closed when released.
using Descrittore = runtime::Descrittore;

// The writing side of a terminal channel: keystrokes and window-size changes.
class CanaleTerminale {
public:
    // True once libssh took every byte; false when the channel has ended.
    boost::asio::awaitable<bool> scrivi(std::vector<std::uint8_t> byte);
    // A window-change request; a refusal is a `Connessione` error with libssh's text.
    boost::asio::awaitable<EsitoVuoto> ridimensiona(std::uint32_t colonne, std::uint32_t righe);
    // Reading resumes after the output answered false. Does not wait.
    void riprendi();
    // The same, through a handle that does not keep the connection alive (for the channel's own output side).
    std::function<void()> riprendi_debole() const;
    // End of our data (SSH_MSG_CHANNEL_EOF); false when the channel has ended.
    boost::asio::awaitable<bool> invia_eof();

private:
    friend class SessioneSsh;
    std::shared_ptr<interno::Driver> driver_;
    std::uint64_t id_ = 0;
};

// A connected chain, shared by every copy of the handle. When the last copy goes, the chain's connections are
// released without any disconnect message; `chiudi_connessione` sends them first.
class SessioneSsh {
public:
    std::size_t numero_salti() const { return salti_; }
    // The tree's driver, for the channels the SFTP client opens on the target (sftp_canale.hpp).
    const std::shared_ptr<interno::Driver>& driver() const { return driver_; }

    // A session channel with a pseudo-terminal "xterm-256color" of that size and a shell. From then on the
    // channel's output goes to `uscita` until its end.
    boost::asio::awaitable<Esito<CanaleTerminale>> apri_terminale(std::uint32_t colonne, std::uint32_t righe,
                                                                  UscitaCanale uscita);

private:
    friend boost::asio::awaitable<Esito<SessioneSsh>> connetti(PianoConnessione piano);
    friend boost::asio::awaitable<void> chiudi_connessione(const SessioneSsh& sessione);
    std::shared_ptr<interno::Driver> driver_;
    std::size_t salti_ = 0;
};

// TCP to the first element of a chain: "{host}:{porta} non risponde" after `limite`, "{host}:{porta}: {errore}" when
// refused or unreachable.
boost::asio::awaitable<Esito<Descrittore>> connetti_tcp(std::string host, std::uint16_t porta,
                                                         std::chrono::milliseconds limite);

// Once the target is authenticated, the plan's port forwards start on it in order; the first that cannot start
// ends the connect with `Inoltro`, and the listeners already open close with the chain. Forwards live as long as the
// target session: its close, its loss or the last handle released stops their listeners.
boost::asio::awaitable<Esito<SessioneSsh>> connetti(PianoConnessione piano);

// Stops the forwards' listeners, then disconnects (reason 11, by application) the target and each hop from the
// innermost outwards; never fails.
boost::asio::awaitable<void> chiudi_connessione(const SessioneSsh& sessione);

}  // namespace tessivar::ssh
