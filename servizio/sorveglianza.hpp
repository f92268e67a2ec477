#pragma once
// Looking at a connection's socket without reading it: a watch for its client leaving while the connection only
// waits on the server (an event stream, a snapshot's build).
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>

namespace tessivar::servizio {

using tcp = boost::asio::ip::tcp;

// Watches a connection that only waits on the server for its client: `avviso` runs once, on the connection's strand,
// when the client closed or reset the connection or sent bytes, or when the wait is cancelled (the socket closed
// here, or the watch ended with `socket.cancel()`). A readiness that finds nothing to read is no sign and the watch
// goes on: the reactor may report bytes that a read of this connection took after the report was made.
// The watch ends with its object, which lives on the connection's strand and goes before the socket does: after
// that `avviso` does not run and the socket is not touched.
class Sorveglianza {
public:
    Sorveglianza(tcp::socket& socket, std::function<void()> avviso);
    ~Sorveglianza();
    Sorveglianza(const Sorveglianza&) = delete;
    Sorveglianza& operator=(const Sorveglianza&) = delete;

private:
    struct Stato;
    static void attendi(const std::shared_ptr<Stato>& stato);
    std::shared_ptr<Stato> stato_;
};

// Whether the client is still there, for a socket the watch found readable: not when it closed or reset it.
bool cliente_presente(tcp::socket& socket);

// Whether a connection waits to be accepted, for a listening socket found readable: the reactor may report one
// that was accepted after the report was made. When the answer cannot be had, one is taken to wait.
bool connessione_in_coda(tcp::acceptor& acceptor);

}  // namespace tessivar::servizio
