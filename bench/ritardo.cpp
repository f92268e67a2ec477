// A user-space TCP proxy that holds every byte for a fixed time in each direction (this kernel has no netem):
//   ritardo_tcp LISTEN-PORT TARGET-PORT ONE-WAY-MS
// listens on 127.0.0.1 and forwards each connection to 127.0.0.1:TARGET-PORT; a round trip then takes twice the
// delay. Runs until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Orologio = std::chrono::steady_clock;

// Accepted connections are paired with a new one to the target, and each pair gets two threads,
// one per direction. In each direction a reader puts timestamped pieces in a queue and a second
// thread sends them when due, so waiting never stops the reading. The delay therefore adds latency
// without limiting throughput to one piece per delay. An empty piece carries the end of the stream
// through the same queue, so it arrives after the data before it and equally late.
struct Pezzo {
    Orologio::time_point quando;
    std::vector<char> dati;  // empty: the sender closed
};

// One direction: a reader stamps what it reads, a writer sends each piece once its time has come.
void verso(int da, int a, std::chrono::milliseconds ritardo) {
    std::mutex m;
    std::condition_variable cv;
    std::deque<Pezzo> coda;
    std::thread scrittore([&] {
        for (;;) {
            Pezzo p;
            {
                std::unique_lock l(m);
                cv.wait(l, [&] { return !coda.empty(); });
                p = std::move(coda.front());
                coda.pop_front();
            }
            // The sleep happens outside the lock, so the reader can go on queueing. With a delay
            // of 50 ms, pieces read at 100 and 103 ms leave at 150 and 153 ms, keeping their
            // spacing.
            std::this_thread::sleep_until(p.quando);
            if (p.dati.empty()) {
                // Closes only the sending half, since the opposite direction may still be carrying
                // data on this socket.
                shutdown(a, SHUT_WR);
                return;
            }
            for (std::size_t fatti = 0; fatti < p.dati.size();) {
                const ssize_t n = send(a, p.dati.data() + fatti, p.dati.size() - fatti, MSG_NOSIGNAL);
                if (n <= 0) return;
                fatti += static_cast<std::size_t>(n);
            }
        }
    });
    for (;;) {
        std::vector<char> b(256 * 1024);
        const ssize_t n = recv(da, b.data(), b.size(), 0);
        // Both a close and a read error give an empty vector, which the writer takes as the end.
        b.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        {
            std::lock_guard l(m);
            coda.push_back({Orologio::now() + ritardo, std::move(b)});
        }
        cv.notify_one();
        if (n <= 0) break;
    }
    // The writer uses this function's queue, mutex and condition variable by reference, so it must
    // end before they go out of scope.
    scrittore.join();
}

int connetti(int porta) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in ind{};
    ind.sin_family = AF_INET;
    ind.sin_port = htons(static_cast<std::uint16_t>(porta));
    ind.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&ind), sizeof ind) != 0) {
        close(s);
        return -1;
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: ritardo_tcp LISTEN-PORT TARGET-PORT ONE-WAY-MS\n");
        return 2;
    }
    const int ascolto = socket(AF_INET, SOCK_STREAM, 0);
    const int uno = 1;
    // Lets the proxy be restarted on the same port while connections of an earlier run are still
    // in TIME_WAIT.
    setsockopt(ascolto, SOL_SOCKET, SO_REUSEADDR, &uno, sizeof uno);
    sockaddr_in ind{};
    ind.sin_family = AF_INET;
    ind.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
    ind.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(ascolto, reinterpret_cast<sockaddr*>(&ind), sizeof ind) != 0 || listen(ascolto, 16) != 0) {
        std::perror("ritardo_tcp");
        return 1;
    }
    const std::chrono::milliseconds ritardo(std::atoi(argv[3]));
    const int destinazione = std::atoi(argv[2]);
    for (;;) {
        const int cliente = accept(ascolto, nullptr, nullptr);
        if (cliente < 0) continue;
        const int server = connetti(destinazione);
        if (server < 0) {
            close(cliente);
            continue;
        }
        // Without this, Nagle's algorithm could hold back small pieces and add waiting of its own
        // to the configured delay.
        for (int s : {cliente, server}) setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &uno, sizeof uno);
        std::thread([=] {
            std::thread su([=] { verso(cliente, server, ritardo); });
            verso(server, cliente, ritardo);
            su.join();
            // Both directions use both sockets, so they are closed after the two have finished;
            // closing sooner would pull a descriptor from under the other direction.
            close(cliente);
            close(server);
        }).detach();
    }
}
