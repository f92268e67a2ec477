#include "servizio/sorveglianza.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

namespace tessivar::servizio {

void sorveglia(tcp::socket& socket, std::function<void()> avviso) {
    socket.async_wait(tcp::socket::wait_read, [avviso = std::move(avviso)](boost::system::error_code) { avviso(); });
}

bool cliente_presente(tcp::socket& socket) {
    if (!socket.is_open()) return false;
    char c;
    auto n = ::recv(socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
}

}  // namespace tessivar::servizio
