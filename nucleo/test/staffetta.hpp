#pragma once
// A TCP relay on loopback between the clients under test and the real sync server, for tests that act at a chosen
// moment of a conversation: it holds a request, whose first line starts with a given text, before the server sees
// it until the test lets it go, and it tells when a request has had the first bytes of its answer. It frames
// HTTP/1.1 requests by Content-Length only (what our client sends); the answers pass as they come.
#include "prove/attendi.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessivar::nucleo::prova {

class Staffetta {
public:
    // A guard against a hang, not a pace: every wait ends as soon as its condition holds.
    static constexpr auto guardia = prove::guardia_attesa;

    // `base_server`: "http://127.0.0.1:PORT".
    explicit Staffetta(const std::string& base_server)
        : porta_server_(static_cast<unsigned short>(std::stoi(base_server.substr(base_server.rfind(':') + 1)))) {
        ascolto_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = indirizzo(0);
        socklen_t n = sizeof a;
        if (ascolto_ < 0 || bind(ascolto_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ascolto_, 64) != 0 ||
            getsockname(ascolto_, reinterpret_cast<sockaddr*>(&a), &n) != 0 || pipe2(fermo_, O_CLOEXEC) != 0)
            throw std::runtime_error("the relay did not start");
        porta_ = ntohs(a.sin_port);
        accetta_ = std::thread([this] { accetta(); });
    }
    ~Staffetta() {
        {
            std::lock_guard l(m_);
            fine_ = true;
        }
        cv_.notify_all();
        (void)!write(fermo_[1], "x", 1);
        accetta_.join();
        for (auto& t : connessioni_) t.join();
        close(ascolto_);
        close(fermo_[0]);
        close(fermo_[1]);
    }
    Staffetta(const Staffetta&) = delete;
    Staffetta& operator=(const Staffetta&) = delete;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(porta_); }

    // The next request whose first line starts with `inizio` stops before the server.
    void trattieni(std::string inizio) {
        std::lock_guard l(m_);
        da_trattenere_ = std::move(inizio);
        trattenuta_ = false;
    }
    // True once that request has arrived and waits.
    bool attendi_trattenuta() {
        std::unique_lock l(m_);
        return cv_.wait_for(l, guardia, [&] { return trattenuta_; });
    }
    // The held request goes on to the server; later ones pass.
    void rilascia() {
        {
            std::lock_guard l(m_);
            da_trattenere_.clear();
            trattenuta_ = false;
        }
        cv_.notify_all();
    }
    // How many requests starting with `inizio` have had answer bytes from the server.
    int risposte(const std::string& inizio) {
        std::lock_guard l(m_);
        return conta(inizio);
    }
    // True once `quante` requests starting with `inizio` have had answer bytes from the server.
    bool attendi_risposte(const std::string& inizio, int quante = 1) {
        std::unique_lock l(m_);
        return cv_.wait_for(l, guardia, [&] { return conta(inizio) >= quante; });
    }

private:
    int conta(const std::string& inizio) const {
        int n = 0;
        for (const auto& r : risposte_) n += r.starts_with(inizio);
        return n;
    }
    static sockaddr_in indirizzo(unsigned short porta) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(porta);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    void accetta() {
        for (;;) {
            pollfd p[2] = {{ascolto_, POLLIN, 0}, {fermo_[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0 || p[1].revents) return;
            const int cliente = accept4(ascolto_, nullptr, nullptr, SOCK_CLOEXEC);
            if (cliente < 0) continue;
            const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in a = indirizzo(porta_server_);
            if (server < 0 || connect(server, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
                close(cliente);
                if (server >= 0) close(server);
                continue;
            }
            std::lock_guard l(m_);
            connessioni_.emplace_back([this, cliente, server] { inoltra(cliente, server); });
        }
    }

    // One request framed out of `dal_cliente`: its whole bytes, or nothing while incomplete.
    static std::optional<std::string> richiesta_intera(std::string& dal_cliente) {
        const auto testa = dal_cliente.find("\r\n\r\n");
        if (testa == std::string::npos) return std::nullopt;
        std::size_t corpo = 0;
        std::string intestazioni = dal_cliente.substr(0, testa);
        for (auto& c : intestazioni) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (const auto cl = intestazioni.find("\r\ncontent-length:"); cl != std::string::npos)
            corpo = std::stoul(intestazioni.substr(cl + 17));
        if (dal_cliente.size() < testa + 4 + corpo) return std::nullopt;
        std::string intera = dal_cliente.substr(0, testa + 4 + corpo);
        dal_cliente.erase(0, intera.size());
        return intera;
    }

    // Held here when it is the one to hold; false when the relay is ending.
    bool forse_trattieni(const std::string& riga) {
        std::unique_lock l(m_);
        if (da_trattenere_.empty() || !riga.starts_with(da_trattenere_)) return !fine_;
        trattenuta_ = true;
        cv_.notify_all();
        cv_.wait(l, [&] { return fine_ || da_trattenere_.empty(); });
        return !fine_;
    }

    static bool scrivi_tutto(int fd, const std::string& byte) {
        for (std::size_t fatto = 0; fatto < byte.size();) {
            const ssize_t n = send(fd, byte.data() + fatto, byte.size() - fatto, MSG_NOSIGNAL);
            if (n <= 0) return false;
            fatto += static_cast<std::size_t>(n);
        }
        return true;
    }

    void inoltra(int cliente, int server) {
        std::string dal_cliente, in_corso;
        bool cliente_chiuso = false;
        char buf[65536];
        for (;;) {
            pollfd p[3] = {{cliente, static_cast<short>(cliente_chiuso ? 0 : POLLIN), 0}, {server, POLLIN, 0},
                           {fermo_[0], POLLIN, 0}};
            if (poll(p, 3, -1) < 0 || p[2].revents) break;
            if (p[1].revents) {
                const ssize_t n = recv(server, buf, sizeof buf, 0);
                if (n <= 0) break;
                {
                    std::lock_guard l(m_);
                    if (!in_corso.empty()) risposte_.push_back(std::exchange(in_corso, {}));
                }
                cv_.notify_all();
                if (!cliente_chiuso) (void)scrivi_tutto(cliente, std::string(buf, static_cast<std::size_t>(n)));
            }
            if (!cliente_chiuso && p[0].revents) {
                const ssize_t n = recv(cliente, buf, sizeof buf, 0);
                if (n > 0) dal_cliente.append(buf, static_cast<std::size_t>(n));
                bool inoltrata = true;
                while (auto richiesta = richiesta_intera(dal_cliente)) {
                    in_corso = richiesta->substr(0, richiesta->find("\r\n"));
                    inoltrata = forse_trattieni(in_corso) && scrivi_tutto(server, *richiesta);
                    if (!inoltrata) break;
                }
                if (!inoltrata) break;
                // A client gone: what it sent still reaches the server, which answers into the void.
                if (n <= 0) {
                    cliente_chiuso = true;
                    shutdown(server, SHUT_WR);
                }
            }
        }
        close(cliente);
        close(server);
    }

    unsigned short porta_server_;
    unsigned short porta_ = 0;
    int ascolto_ = -1;
    int fermo_[2] = {-1, -1};
    std::thread accetta_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::thread> connessioni_;  // only under m_, joined at the end
    std::string da_trattenere_;
    bool trattenuta_ = false;
    bool fine_ = false;
    std::vector<std::string> risposte_;  // request lines that had answer bytes, in order
};

}  // namespace tessivar::nucleo::prova
