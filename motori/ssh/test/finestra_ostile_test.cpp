// A server that does not keep to the channel's window. No OpenSSH we can run sends past it, so the peer here is a
// scripted one built on libssh's server side: right after confirming our channel it sends megabytes of output at
// once, while our side still grants the 64,000 bytes every libssh channel opens with. libssh 0.10 keeps such data
// ("accept it anyway"), so what our side reads at that moment must go into room for all it asks for. The run under
// AddressSanitizer (scripts/prove.d/sanitizzatori.sh) is what sees a write past a buffer.
#include "motori/ssh/canale_sessione.hpp"
#include "motori/ssh/connessione.hpp"

#include "motori/ssh/test/aiuti.hpp"
#include "prove/attendi.hpp"
#include "prove/processo.hpp"
#include "prove/sshd.hpp"

#include <libssh/server.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

namespace tessivar::ssh {
namespace {

constexpr std::size_t lettura_libssh = 4096;       // what libssh 0.10 reads from its socket per poll
constexpr std::size_t uscita_totale = 8u << 20;    // what the server sends past the window
constexpr std::uint32_t pacchetto_forzato = 200'000;

// Bytes written to a socket that its peer has not read yet.
std::size_t in_uscita(int fd) {
    int n = 0;
    if (ioctl(fd, SIOCOUTQ, &n) != 0) throw std::runtime_error("SIOCOUTQ");
    return static_cast<std::size_t>(n);
}

// libssh's server side sends no more than the window and the packet size its peer granted, and has no call to
// change them: the channel's fields that hold them are found by their values (the window is what
// ssh_channel_window_size reads, the packet size follows it two fields on, as libssh 0.10 lays them out) and the
// change is checked through that same call.
bool ignora_la_finestra(ssh_channel c) {
    const std::uint32_t finestra = ssh_channel_window_size(c);
    auto* campi = reinterpret_cast<std::uint32_t*>(c);
    for (int i = 2; i < 16; ++i) {
        if (campi[i] != finestra || campi[i + 2] < 1024 || campi[i + 2] > 65536) continue;
        const std::uint32_t pacchetto = campi[i + 2];
        campi[i] = 1u << 30;
        campi[i + 2] = pacchetto_forzato;
        if (ssh_channel_window_size(c) == 1u << 30) return true;
        campi[i] = finestra;
        campi[i + 2] = pacchetto;
    }
    return false;
}

// Lets in any password; on the first session channel it confirms and sends, all in one TCP segment, IGNORE messages
// filling the first three socket reads of the client and then `uscita_totale` bytes of zeros, compressed (zlib), in
// packets far larger than the client granted. The client sees the confirmation, finds nothing on the channel in its
// next two looks, and then takes in megabytes of output with one read. libssh serves one end of a socketpair; the
// server's thread carries the bytes between it and the TCP connection, and keeps what the burst writes until it
// sends it whole.
class ServerOltreLaFinestra {
public:
    explicit ServerOltreLaFinestra(const std::filesystem::path& cartella) {
        host_ = prove::genera_chiave(cartella, "host_finestra");
        bind_ = ssh_bind_new();
        const int zero = 0;
        const bool falso = false;
        if (ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_PROCESS_CONFIG, &falso) != SSH_OK ||
            ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_LOG_VERBOSITY, &zero) != SSH_OK ||
            ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_HOSTKEY, host_.privata.c_str()) != SSH_OK)
            throw std::runtime_error(std::string("libssh server: ") + ssh_get_error(bind_));
        const auto ascolto = prove::ascolta_in_locale();
        ascolto_ = ascolto.fd;
        porta_ = ascolto.porta;
        filo_ = std::thread([this] { servi(); });
    }
    ~ServerOltreLaFinestra() {
        shutdown(ascolto_, SHUT_RDWR);
        if (const int c = rete_.load(); c >= 0) shutdown(c, SHUT_RDWR);
        filo_.join();
        for (auto& t : versi_) t.join();
        ssh_bind_free(bind_);
        for (const int fd : {ascolto_, rete_.load(), nostro_})
            if (fd >= 0) close(fd);
    }
    std::uint16_t porta() const { return porta_; }
    std::string impronta_host() const { return prove::impronta_di(host_.pubblica); }
    // The burst went out as planned: the window was overridden and every byte was sent in one piece. The server's
    // thread records it after the channel's end has gone out, so the client can have seen the end first: this waits
    // for the record.
    bool inviato() const {
        prove::attendi_che([&] { return esito_.load() >= 0; });
        return esito_ == 1;
    }

private:
    void servi() {
        const int c = accept4(ascolto_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        rete_ = c;
        int coppia[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, coppia) != 0) return;
        nostro_ = coppia[0];
        versi_.emplace_back([this] { dalla_rete(); });
        versi_.emplace_back([this] { verso_la_rete(); });
        ssh_session s = ssh_new();  // libssh closes coppia[1] with it
        if (ssh_bind_accept_fd(bind_, s, coppia[1]) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_COMPRESSION_S_C, "zlib") == SSH_OK && ssh_handle_key_exchange(s) == SSH_OK) {
            ssh_set_auth_methods(s, SSH_AUTH_METHOD_PASSWORD);
            while (ssh_message m = ssh_message_get(s)) {
                if (ssh_message_type(m) == SSH_REQUEST_AUTH && ssh_message_subtype(m) == SSH_AUTH_METHOD_PASSWORD) {
                    ssh_message_auth_reply_success(m, 0);
                } else if (ssh_message_type(m) == SSH_REQUEST_CHANNEL_OPEN &&
                           ssh_message_subtype(m) == SSH_CHANNEL_SESSION && !canale_) {
                    esito_ = a_raffica(s, m, coppia[1]) ? 1 : 0;
                } else {
                    ssh_message_reply_default(m);
                }
                ssh_message_free(m);
            }
        }
        ssh_disconnect(s);
        ssh_free(s);
        shutdown(nostro_, SHUT_RDWR);
    }
    void dalla_rete() {
        char b[16384];
        for (ssize_t n; (n = recv(rete_, b, sizeof b, 0)) > 0;)
            if (send(nostro_, b, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
        shutdown(nostro_, SHUT_WR);
    }
    void verso_la_rete() {
        char b[16384];
        for (ssize_t n; (n = recv(nostro_, b, sizeof b, 0)) > 0;) {
            std::lock_guard lock(mutex_);
            if (tenuti_) {
                tenuto_.append(b, static_cast<std::size_t>(n));
            } else if (send(rete_, b, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
                break;
            }
        }
        shutdown(rete_, SHUT_WR);
    }
    // The bytes libssh wrote so far, once all are here.
    std::size_t tenuti(int fd) {
        if (!prove::attendi_che([&] { return in_uscita(fd) == 0; })) throw std::runtime_error("socketpair");
        std::lock_guard lock(mutex_);
        return tenuto_.size();
    }

    bool a_raffica(ssh_session s, ssh_message m, int fd) {
        // Everything said before has reached the client, which has read it: it sent the open after all of it.
        if (tenuti(fd) != 0) return false;
        {
            std::lock_guard lock(mutex_);
            tenuti_ = true;
        }
        canale_ = ssh_message_channel_request_open_reply_accept(m);
        if (!canale_) return false;
        std::mt19937 g(7);
        std::string rumore(200, ' ');
        while (tenuti(fd) < 3 * lettura_libssh) {
            for (auto& c : rumore) c = static_cast<char>('a' + g() % 26);
            if (ssh_send_ignore(s, rumore.c_str()) != SSH_OK) return false;
        }
        if (!ignora_la_finestra(canale_)) return false;
        const std::vector<char> zeri(uscita_totale, 0);
        if (ssh_channel_write(canale_, zeri.data(), static_cast<std::uint32_t>(zeri.size())) !=
            static_cast<int>(zeri.size()))
            return false;
        const std::size_t tutto = tenuti(fd);
        std::lock_guard lock(mutex_);
        tenuti_ = false;
        // One send well under the loopback's segment size: the client gets it at once.
        const int grande = 1 << 20;
        if (tutto > 60000 || setsockopt(rete_, SOL_SOCKET, SO_SNDBUF, &grande, sizeof grande) != 0 ||
            send(rete_, tenuto_.data(), tenuto_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(tenuto_.size()))
            return false;
        // The channel's end follows.
        return ssh_channel_send_eof(canale_) == SSH_OK && ssh_channel_close(canale_) == SSH_OK;
    }

    prove::CoppiaChiavi host_;
    ssh_bind bind_ = nullptr;
    int ascolto_ = -1;
    std::atomic<int> rete_{-1};
    int nostro_ = -1;
    std::uint16_t porta_ = 0;
    ssh_channel canale_ = nullptr;
    std::atomic<int> esito_ = -1;  // -1 until the burst was tried, then 1 when it went out as planned
    std::mutex mutex_;
    bool tenuti_ = false;
    std::string tenuto_;
    std::thread filo_;
    std::vector<std::thread> versi_;
};

// The channel opens, and its output arrives whole but for what came in with the widening read (at most the window
// asked for, dropped: no output is expected before the first request), then its end.
TEST(FinestraOstile, OutputOltreLaFinestraSubitoDopoLaConferma) {
    runtime::Runtime rt{2};
    prove::CartellaTemporanea cartella;
    ServerOltreLaFinestra server(cartella.percorso());
    auto store = std::make_shared<prova::HostNotiMemoria>();
    store->pin = {{"127.0.0.1", server.porta(), {"ssh-ed25519", server.impronta_host()}}};
    PianoConnessione p;
    p.host = "127.0.0.1";
    p.porta = server.porta();
    p.nome_utente = "prova";
    p.autenticazione = AutPassword{Segreto::da_testo("qualsiasi")};
    p.host_noti = store;
    auto sessione = prova::aspetta(rt, connetti(std::move(p)));
    ASSERT_TRUE(sessione) << testo(sessione.errore());
    prova::Raccolta r;
    r.conserva = false;
    auto id = prova::aspetta(rt, interno::apri_canale_sessione(sessione->driver(), sessione->numero_salti(), {},
                                                               r.uscita()));
    ASSERT_TRUE(id) << testo(id.errore());
    ASSERT_TRUE(r.attendi_fine());
    EXPECT_TRUE(server.inviato());
    EXPECT_LE(r.byte, uscita_totale);
    EXPECT_GE(r.byte, uscita_totale - 2'097'152);
    prova::aspetta(rt, chiudi_connessione(*sessione));
}

}  // namespace
}  // namespace tessivar::ssh
