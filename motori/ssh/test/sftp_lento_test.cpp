// Transfers over a slow link: a relay of the test between us and a real sshd passes 1 MB/s each way, so the
// requests in flight take seconds to be answered; with a request time-out of 3 s a moving transfer must not time
// out, and a relay that stops forwarding must. The time-out is the transfer's own setting, shortened here.
#include "motori/ssh/connessione.hpp"
#include "motori/ssh/sftp_trasferimenti.hpp"
#include "motori/ssh/test/aiuti.hpp"
#include "prove/processo.hpp"
#include "prove/sshd.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace tessivar::ssh {
namespace {

namespace fs = std::filesystem;
using prove::Sshd;
using Orologio = std::chrono::steady_clock;

// Accepts one connection and relays it to `destinazione`, each direction paced to `al_secondo` bytes; once
// `ferma` is set it forwards nothing more and keeps both sockets open, as a dead link would.
class Relay {
public:
    Relay(unsigned short destinazione, std::size_t al_secondo) : destinazione_(destinazione), al_secondo_(al_secondo) {
        const auto ascolto = prove::ascolta_in_locale();
        ascolto_ = ascolto.fd;
        porta_ = ascolto.porta;
        accetta_ = std::thread([this] { accetta(); });
    }
    ~Relay() {
        finito_ = true;
        shutdown(ascolto_, SHUT_RDWR);
        for (const int fd : {cliente_.load(), server_.load()})
            if (fd >= 0) shutdown(fd, SHUT_RDWR);
        accetta_.join();
        for (auto& t : versi_) t.join();
        for (const int fd : {ascolto_, cliente_.load(), server_.load()})
            if (fd >= 0) close(fd);
    }
    unsigned short porta() const { return porta_; }
    void ferma() { fermo_ = true; }

private:
    void accetta() {
        const int c = accept4(ascolto_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(destinazione_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(c);
            close(s);
            return;
        }
        cliente_ = c;
        server_ = s;
        versi_.emplace_back([this, c, s] { inoltra(c, s); });
        versi_.emplace_back([this, c, s] { inoltra(s, c); });
    }
    // Reads a slice, then holds it for the time the rate allows before passing it on.
    void inoltra(int da, int a) {
        std::vector<char> b(16384);
        while (!finito_) {
            if (fermo_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            const ssize_t n = recv(da, b.data(), b.size(), 0);
            if (n <= 0) break;
            std::this_thread::sleep_for(std::chrono::microseconds(1'000'000 * n / static_cast<ssize_t>(al_secondo_)));
            if (fermo_) continue;
            if (send(a, b.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        shutdown(a, SHUT_WR);
    }
    unsigned short destinazione_;
    std::size_t al_secondo_;
    int ascolto_ = -1;
    unsigned short porta_ = 0;
    std::atomic<int> cliente_{-1}, server_{-1};
    std::atomic<bool> finito_{false}, fermo_{false};
    std::thread accetta_;
    std::vector<std::thread> versi_;
};

std::string casuale(std::size_t n) {
    std::mt19937_64 g(n);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(g());
    return s;
}

std::string leggi_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class SftpLento : public ::testing::Test {
protected:
    static constexpr std::size_t al_secondo = 1'000'000;
    static constexpr std::size_t dimensione = 6'000'000;  // 23 requests in flight: about 6 s to answer them all

    runtime::Runtime rt{2};
    std::shared_ptr<prova::HostNotiMemoria> store = std::make_shared<prova::HostNotiMemoria>();
    Sshd sshd;
    Relay relay{sshd.porta(), al_secondo};
    prove::CartellaTemporanea cartella;  // shared with the test user, who runs the server side
    std::string dati = casuale(dimensione);

    void SetUp() override { fs::permissions(cartella.percorso(), fs::perms::all); }

    SessioneSsh connetti_via_relay() {
        auto esito = prova::aspetta(rt, connetti(prova::piano_password(sshd, relay.porta(), store)));
        if (!esito) throw std::runtime_error(testo(esito.errore()));
        return *esito;
    }
    ControlloTrasferimento controllo() {
        ControlloTrasferimento c{std::make_shared<std::atomic<bool>>(false), {}, &rt.pool_bloccante()};
        c.scadenza = std::chrono::seconds(3);
        return c;
    }
};

TEST_F(SftpLento, UnTrasferimentoCheAvanzaNonScade) {
    const auto ssh = connetti_via_relay();
    std::ofstream(cartella / "remoto", std::ios::binary) << dati;
    const auto giu = prova::aspetta(rt, scarica_file(ssh, (cartella / "remoto").string(), cartella / "locale", controllo()));
    ASSERT_TRUE(giu) << testo(giu.errore());
    EXPECT_EQ(leggi_file(cartella / "locale"), dati);

    runtime::Descrittore locale(open((cartella / "locale").c_str(), O_RDONLY | O_CLOEXEC));
    const auto su =
        prova::aspetta(rt, carica_file(ssh, std::move(locale), dimensione, (cartella / "su").string(), controllo()));
    ASSERT_TRUE(su) << testo(su.errore());
    EXPECT_EQ(leggi_file(cartella / "su"), dati);
}

TEST_F(SftpLento, UnCollegamentoMortoScade) {
    const auto ssh = connetti_via_relay();
    std::ofstream(cartella / "remoto", std::ios::binary) << dati;
    auto c = controllo();
    std::atomic<bool> fermato{false};
    c.avanzamento = [&](std::uint64_t, std::optional<std::uint64_t>) {
        if (!fermato.exchange(true)) relay.ferma();  // the link dies once the transfer is under way
    };
    const auto inizio = Orologio::now();
    const auto giu = prova::aspetta(rt, scarica_file(ssh, (cartella / "remoto").string(), cartella / "locale", c));
    ASSERT_FALSE(giu);
    EXPECT_EQ(testo(giu.errore()), "Timeout");
    EXPECT_LT(Orologio::now() - inizio, std::chrono::seconds(30));
    EXPECT_FALSE(fs::exists(cartella / "locale"));
}

}  // namespace
}  // namespace tessivar::ssh
