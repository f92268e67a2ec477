#pragma once
// A scripted HTTP peer on loopback, for the answers no real server gives on purpose: dropped connections, an
// oversized body, invalid UTF-8, a malformed etag, a 401 followed by success, silence. Each connection takes the
// next scripted answer (raw bytes, or empty to close without answering; `poi` once the script is over) and records
// the request it received. An answer that ends with `tace` sends what comes before and then holds the connection
// open, saying nothing, until the peer closes it or the server goes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tessivar::prove {

class ServerFinto {
public:
    static constexpr std::string_view tace{"\0tace", 5};

    explicit ServerFinto(std::vector<std::string> risposte, std::string poi = {})
        : risposte_(risposte.begin(), risposte.end()), poi_(std::move(poi)) {
        ascolto_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (ascolto_ < 0 || bind(ascolto_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ascolto_, 16) != 0 ||
            getsockname(ascolto_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            throw std::runtime_error("fake server");
        porta_ = ntohs(a.sin_port);
        filo_ = std::thread([this] { servi(); });
    }
    ~ServerFinto() {
        shutdown(ascolto_, SHUT_RDWR);
        close(ascolto_);
        filo_.join();
        for (const int c : muti_) close(c);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(porta_); }
    // One more answer at the end of the script (for answers that name the server's own address).
    void aggiungi(std::string risposta) {
        std::lock_guard l(m_);
        risposte_.push_back(std::move(risposta));
    }
    std::vector<std::string> richieste() {
        std::lock_guard l(m_);
        return richieste_;
    }

private:
    void servi() {
        for (;;) {
            const int c = accept(ascolto_, nullptr, nullptr);
            if (c < 0) return;
            std::string richiesta = leggi_richiesta(c);
            std::string risposta = poi_;
            {
                std::lock_guard l(m_);
                richieste_.push_back(richiesta);
                if (!risposte_.empty()) {
                    risposta = std::move(risposte_.front());
                    risposte_.pop_front();
                }
            }
            const bool muto = std::string_view(risposta).ends_with(tace);
            if (muto) risposta.resize(risposta.size() - tace.size());
            std::size_t fatto = 0;
            while (fatto < risposta.size()) {
                const auto k = send(c, risposta.data() + fatto, risposta.size() - fatto, MSG_NOSIGNAL);
                if (k <= 0) break;
                fatto += static_cast<std::size_t>(k);
            }
            if (muto) {
                muti_.push_back(c);
                continue;
            }
            shutdown(c, SHUT_WR);
            char scarto[256];
            while (recv(c, scarto, sizeof scarto, 0) > 0) {
            }
            close(c);
        }
    }
    static std::string leggi_richiesta(int c) {
        std::string letto;
        char buf[4096];
        std::size_t atteso = std::string::npos;
        while (atteso == std::string::npos || letto.size() < atteso) {
            const auto k = recv(c, buf, sizeof buf, 0);
            if (k <= 0) break;
            letto.append(buf, static_cast<std::size_t>(k));
            const auto fine = letto.find("\r\n\r\n");
            if (atteso == std::string::npos && fine != std::string::npos) {
                std::size_t corpo = 0;
                for (const char* nome : {"Content-Length: ", "content-length: "})
                    if (auto p = letto.find(nome); p != std::string::npos && p < fine)
                        corpo = std::stoul(letto.substr(p + std::string_view(nome).size()));
                atteso = fine + 4 + corpo;
            }
        }
        return letto;
    }

    int ascolto_ = -1;
    unsigned short porta_ = 0;
    std::thread filo_;
    std::mutex m_;
    std::deque<std::string> risposte_;
    std::string poi_;
    std::vector<int> muti_;  // the connections held in silence, closed with the server
    std::vector<std::string> richieste_;
};

// A raw HTTP/1.1 answer with a length and closing the connection.
inline std::string risposta_http(int stato, const std::string& corpo, const std::string& extra = {}) {
    return "HTTP/1.1 " + std::to_string(stato) + " X\r\nContent-Length: " + std::to_string(corpo.size()) +
           "\r\nConnection: close\r\n" + extra + "\r\n" + corpo;
}

}  // namespace tessivar::prove
