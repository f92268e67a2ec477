/*
 * Starts the peers that Telnet and serial tests connect to, each constructor returning only once
 * its peer is usable or throwing if it does not come up. telnetd is awaited through its port and
 * socat through the two links it creates. The silent port needs no child process: it is a
 * listening socket that this process fills with its own connections.
 */
#include "prove/telnetd.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tessivar::prove {

Telnetd::Telnetd() : porta_(porta_libera()) {
    // -F keeps telnetd in the foreground, so it stays the child that Processo holds. -l runs the
    // shell directly, with no login prompt.
    processo_ = std::make_unique<Processo>(std::vector<std::string>{"busybox", "telnetd", "-F", "-b",
                                                                    "127.0.0.1:" + std::to_string(porta_), "-l",
                                                                    "/bin/sh"});
    if (!attendi_porta(porta_)) throw std::runtime_error("telnetd did not start");
}

CoppiaPty::CoppiaPty(const std::filesystem::path& cartella) : a_(cartella / "pty-a"), b_(cartella / "pty-b") {
    processo_ = std::make_unique<Processo>(std::vector<std::string>{
        "socat", "pty,raw,echo=0,link=" + a_.string(), "pty,raw,echo=0,link=" + b_.string()});
    const auto fine = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Both links are awaited because socat opens its two ends one after the other. exists follows
    // a link, so it is true only once the terminal behind it is there.
    while (!(std::filesystem::exists(a_) && std::filesystem::exists(b_))) {
        if (std::chrono::steady_clock::now() > fine) throw std::runtime_error("socat did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

namespace {
sockaddr_in indirizzo(unsigned short porta) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(porta);
    return a;
}
}  // namespace

PortaMuta::PortaMuta() {
    ascolto_ = socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the kernel choose; getsockname below then writes the chosen port back into the
    // same structure.
    auto a = indirizzo(0);
    socklen_t n = sizeof a;
    if (ascolto_ < 0 || bind(ascolto_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ascolto_, 0) != 0 ||
        getsockname(ascolto_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
        throw std::runtime_error("PortaMuta: " + std::string(std::strerror(errno)));
    porta_ = ntohs(a.sin_port);
    // Fill the accept queue with connections nobody accepts; the kernel then drops further handshakes.
    for (int i = 0; i < 8; ++i) {
        // Non-blocking, because once the queue is full a connect gets no answer and would hang the
        // constructor.
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        auto d = indirizzo(porta_);
        (void)connect(s, reinterpret_cast<sockaddr*>(&d), sizeof d);  // in progress or refused: either fills
        // The sockets stay open until the destructor, so the fillers last as long as the port.
        riempitivi_.push_back(s);
    }
    // The connects returned without waiting for their handshakes; the pause lets the queue fill
    // before a test uses the port.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

PortaMuta::~PortaMuta() {
    for (int s : riempitivi_) close(s);
    if (ascolto_ >= 0) close(ascolto_);
}

}  // namespace tessivar::prove
