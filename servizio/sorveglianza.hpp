#pragma once
// Watching a connection that only waits on the server (for a place, a snapshot's build) for its client leaving.
#include <boost/asio/ip/tcp.hpp>

#include <functional>

namespace tessivar::servizio {

using tcp = boost::asio::ip::tcp;

// Watches a connection that only waits on the server for its client (a close, a reset, or bytes sent meanwhile):
// `avviso` runs on the connection's strand once the socket is readable, or once the wait is cancelled (the socket
// closed here, or the watch ended with `socket.cancel()`).
void sorveglia(tcp::socket& socket, std::function<void()> avviso);
// Whether the client is still there, for a socket the watch found readable: not when it closed or reset it.
bool cliente_presente(tcp::socket& socket);

}  // namespace tessivar::servizio
