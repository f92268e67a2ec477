/*
 * Peeks at sockets without consuming anything, to tell a silent peer from one that sent bytes or
 * left. A watch waits for readability, peeks, and waits again while nothing is there. Its
 * destructor and handlers share one unlocked flag, so they must run on the same strand.
 */
#include "servizio/sorveglianza.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

namespace tessivar::servizio {
namespace {

enum class Lettura { niente, byte, fine };  // nothing to read yet; bytes waiting; closed, reset or failed

Lettura sbircia(tcp::socket& socket) {
    if (!socket.is_open()) return Lettura::fine;
    for (;;) {
        char c;
        auto n = ::recv(socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) return Lettura::byte;
        if (n == 0) return Lettura::fine;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? Lettura::niente : Lettura::fine;
    }
}

}  // namespace

struct Sorveglianza::Stato {
    tcp::socket& socket;
    std::function<void()> avviso;
    bool finita = false;
};

Sorveglianza::Sorveglianza(tcp::socket& socket, std::function<void()> avviso)
    : stato_(std::make_shared<Stato>(Stato{socket, std::move(avviso)})) {
    attendi(stato_);
}

// A pending wait keeps the state alive through its capture; the flag makes it return before using
// the socket reference, which may dangle by then.
Sorveglianza::~Sorveglianza() { stato_->finita = true; }

void Sorveglianza::attendi(const std::shared_ptr<Stato>& stato) {
    stato->socket.async_wait(tcp::socket::wait_read, [stato](boost::system::error_code errore) {
        if (stato->finita) return;
        if (!errore && sbircia(stato->socket) == Lettura::niente) {
            // Waiting again before the second look: bytes or a close that come in between are not missed.
            attendi(stato);
            // On bytes or a close, the notice goes out now, and the wait just armed later finds
            // the flag set.
            if (sbircia(stato->socket) == Lettura::niente) return;
        }
        stato->finita = true;
        stato->avviso();
    });
}

bool cliente_presente(tcp::socket& socket) { return sbircia(socket) != Lettura::fine; }

bool connessione_in_coda(tcp::acceptor& acceptor) {
    if (!acceptor.is_open()) return false;
    pollfd ascolto{acceptor.native_handle(), POLLIN, 0};
    int n;
    while ((n = ::poll(&ascolto, 1, 0)) < 0 && errno == EINTR) {
    }
    // A failed poll gives -1, which counts as a waiting connection.
    return n != 0;
}

}  // namespace tessivar::servizio
