// Output that arrives together with the end of the connection. A relay of the test sits between us and a real sshd;
// on the test's word it holds what the server sends, then lets it out in one TCP segment with the connection's end
// (FIN), so that libssh reads the output and learns of the lost connection in the same pass.
#include "motori/ssh/connessione.hpp"
#include "motori/ssh/test/aiuti.hpp"
#include "prove/processo.hpp"
#include "prove/sshd.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tessivar::ssh {
namespace {

using prove::Sshd;

// Accepts one connection and relays it to `destinazione`. After `trattieni` the server's bytes are kept here;
// `lascia_e_chiudi` sends them with the end of the stream towards the client, in a single segment.
class RelayTrattenuto {
public:
    explicit RelayTrattenuto(unsigned short destinazione) : destinazione_(destinazione) {
        const auto ascolto = prove::ascolta_in_locale();
        ascolto_ = ascolto.fd;
        porta_ = ascolto.porta;
        accetta_ = std::thread([this] { accetta(); });
    }
    ~RelayTrattenuto() {
        shutdown(ascolto_, SHUT_RDWR);
        for (const int fd : {cliente_.load(), server_.load()})
            if (fd >= 0) shutdown(fd, SHUT_RDWR);
        accetta_.join();
        for (auto& t : versi_) t.join();
        for (const int fd : {ascolto_, cliente_.load(), server_.load()})
            if (fd >= 0) close(fd);
    }
    unsigned short porta() const { return porta_; }
    void trattieni() {
        std::lock_guard lock(mutex_);
        trattieni_ = true;
    }
    bool attendi_trattenuti(std::chrono::seconds limite = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return cambiato_.wait_for(lock, limite, [&] { return !trattenuti_.empty(); });
    }
    void lascia_e_chiudi() {
        std::lock_guard lock(mutex_);
        const int c = cliente_;
        const int uno = 1;
        // Corked, the bytes wait in the socket; the shutdown then puts its FIN on the same segment.
        if (setsockopt(c, IPPROTO_TCP, TCP_CORK, &uno, sizeof uno) != 0 ||
            send(c, trattenuti_.data(), trattenuti_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(trattenuti_.size()) ||
            shutdown(c, SHUT_WR) != 0)
            throw std::runtime_error("relay: release");
        chiuso_ = true;
    }

private:
    void accetta() {
        const int c = accept4(ascolto_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(destinazione_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        cliente_ = c;
        server_ = s;
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        versi_.emplace_back([this, c, s] { dal_cliente(c, s); });
        versi_.emplace_back([this, c, s] { dal_server(s, c); });
    }
    void dal_cliente(int c, int s) {
        char b[16384];
        for (ssize_t n; (n = recv(c, b, sizeof b, 0)) > 0;)
            if (send(s, b, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
        shutdown(s, SHUT_WR);
    }
    void dal_server(int s, int c) {
        char b[16384];
        for (ssize_t n; (n = recv(s, b, sizeof b, 0)) > 0;) {
            std::lock_guard lock(mutex_);
            if (chiuso_) continue;
            if (trattieni_) {
                trattenuti_.append(b, static_cast<std::size_t>(n));
                cambiato_.notify_all();
            } else if (send(c, b, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
                break;
            }
        }
    }
    unsigned short destinazione_;
    int ascolto_ = -1;
    unsigned short porta_ = 0;
    std::atomic<int> cliente_{-1}, server_{-1};
    std::mutex mutex_;
    std::condition_variable cambiato_;
    bool trattieni_ = false, chiuso_ = false;
    std::string trattenuti_;
    std::thread accetta_;
    std::vector<std::thread> versi_;
};

// The shell writes a line once a file of the test appears, while the relay holds the server's bytes; the line then
// comes in with the connection's end. It reaches the terminal before the end event, which has no exit status.
TEST(Caduta, UscitaArrivataConLaCadutaRaggiungeIlTerminale) {
    runtime::Runtime rt{2};
    auto store = std::make_shared<prova::HostNotiMemoria>();
    prove::CartellaTemporanea cartella;  // the test user, who runs the shell, looks into it
    std::filesystem::permissions(cartella.percorso(), std::filesystem::perms::all);
    Sshd sshd;
    RelayTrattenuto relay(sshd.porta());
    auto sessione = prova::aspetta(rt, connetti(prova::piano_password(sshd, relay.porta(), store)));
    ASSERT_TRUE(sessione) << testo(sessione.errore());
    prova::Raccolta r;
    auto canale = prova::aspetta(rt, sessione->apri_terminale(80, 24, r.uscita()));
    ASSERT_TRUE(canale) << testo(canale.errore());
    // No echo, and nothing typed once the relay holds: the only bytes the server sends then are the line (the
    // quotes keep the typed command from matching what is awaited).
    const auto segnale = (cartella.percorso() / "via").string();
    const std::string comando = "stty -echo; echo PRO''NTO; while [ ! -e " + segnale +
                                " ]; do sleep 0.05; done; printf 'prima-della''-caduta'\n";
    ASSERT_TRUE(prova::aspetta(rt, canale->scrivi(std::vector<std::uint8_t>(comando.begin(), comando.end()))));
    ASSERT_TRUE(r.attendi_testo("PRONTO")) << r.testo;
    relay.trattieni();
    std::ofstream(segnale).flush();
    ASSERT_TRUE(relay.attendi_trattenuti());
    relay.lascia_e_chiudi();
    ASSERT_TRUE(r.attendi_fine());
    EXPECT_NE(r.testo.find("prima-della-caduta"), std::string::npos) << r.testo;
    EXPECT_EQ(r.codice, std::nullopt);
}

}  // namespace
}  // namespace tessivar::ssh
