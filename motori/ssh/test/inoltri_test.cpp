/*
 * Exercises TCP port forwarding over SSH from end to end: the fixture starts an sshd and holds the
 * runtime and the host key store, a test connects with a list of forwards, then curl or raw
 * loopback sockets talk through the forwarded ports. Local, remote and dynamic (SOCKS) forwards
 * are covered, with half-closes, lost sessions, occupied ports and descriptor exhaustion. The far
 * end is usually a peer running on threads of this same process, so its counters can be read
 * directly. Plans start from the fixture's sshd; a test that uses another server must replace the
 * port and the pinned host keys before it connects.
 */
#include "motori/ssh/connessione.hpp"
#include "motori/ssh/inoltri.hpp"
#include "motori/ssh/test/aiuti.hpp"
#include "motori/ssh/test/pagine.hpp"
#include "prove/attendi.hpp"
#include "prove/processo.hpp"
#include "prove/sshd.hpp"
#include "prove/uscita_raccolta.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace tessivar::ssh {
namespace {

using prove::Sshd;
using V = std::vector<std::uint8_t>;

// Returns a listening loopback socket that the caller must close, or -1 when the port cannot be
// taken. SO_REUSEADDR permits a bind while old connections on the port are still in TIME_WAIT; on
// Linux a live listener still makes the bind fail, and the occupied-port tests depend on that.
int ascolta_su(unsigned short porta) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int uno = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &uno, sizeof uno);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(porta);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Returns a blocking socket the caller must close, or -1 on failure. Success means only that the
// kernel completed the handshake with a listener; the listening program may not have accepted yet.
// The tests use a negative result as the sign that a listener is gone.
int connetti_a(unsigned short porta) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(porta);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Everything the peer sends until it closes (or `limite`, a guard against a hang, passes).
std::string leggi_fino_a_chiusura(int fd, std::chrono::milliseconds limite = std::chrono::seconds(60)) {
    std::string letto;
    const auto fine = std::chrono::steady_clock::now() + limite;
    char b[4096];
    while (std::chrono::steady_clock::now() < fine) {
        // Waiting in slices of 100 ms lets the loop look at the deadline even when the peer stays
        // silent.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = recv(fd, b, sizeof b, 0);
        // A reset ends the reading just as an orderly close does, so the caller gets whatever
        // arrived before it.
        if (n <= 0) break;
        letto.append(b, static_cast<std::size_t>(n));
    }
    return letto;
}

// A peer on this side: answers every request with a fixed HTTP page, echoes what came once the client ended its
// sending side, or streams bytes until its client is gone. It counts the connections it took and the streams that
// ended.
class ServerProva {
public:
    enum class Modo { Http, Eco, Fiume };
    // Members are initialised in declaration order, so the port is chosen before the listener
    // binds it. The thread starts in the body, once the stop flag and the counters declared
    // further down exist too.
    explicit ServerProva(Modo modo) : modo_(modo), porta_(prove::porta_libera()), fd_(ascolta_su(porta_)) {
        thread_ = std::thread([this] { ciclo(); });
    }
    // The accept loop sees the flag within one 50 ms poll. The join comes before the close so that
    // the loop cannot poll a descriptor number that has been released. Threads serving connections
    // are detached and are not waited for here.
    ~ServerProva() {
        fermo_ = true;
        thread_.join();
        close(fd_);
    }
    unsigned short porta() const { return porta_; }
    int accettate() const { return *accettate_; }
    int fiumi_finiti() const { return *fiumi_finiti_; }
    static constexpr std::string_view pagina = "pagina dal server di prova";

private:
    using Contatore = std::shared_ptr<std::atomic<int>>;
    void ciclo() {
        while (!fermo_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            ++*accettate_;
            // The thread gets copies of the socket and the mode and a share of the counter, but
            // not `this`: it can still be sending after the server object is gone.
            std::thread([c, modo = modo_, finiti = fiumi_finiti_] { servi(c, modo, *finiti); }).detach();
        }
    }
    static void servi(int c, Modo modo, std::atomic<int>& fiumi_finiti) {
        if (modo == Modo::Fiume) {
            const std::string blocco(64 * 1024, 'f');
            // MSG_NOSIGNAL turns a write to a vanished client into an error return; without it
            // SIGPIPE would end the whole test process. That error is the only way out of the
            // loop.
            while (send(c, blocco.data(), blocco.size(), MSG_NOSIGNAL) > 0) {
            }
            ++fiumi_finiti;
            close(c);
            return;
        }
        std::string letto;
        char b[4096];
        // Http stops at the blank line that ends the request headers. Eco reads until the end of
        // the stream, so a client that keeps its sending side open gets no answer.
        while (modo == Modo::Eco || letto.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = recv(c, b, sizeof b, 0);
            if (n <= 0) break;
            letto.append(b, static_cast<std::size_t>(n));
        }
        std::string risposta = modo == Modo::Eco ? letto
                                                 : "HTTP/1.0 200 OK\r\nContent-Length: " +
                                                       std::to_string(pagina.size()) + "\r\n\r\n" + std::string(pagina);
        send(c, risposta.data(), risposta.size(), MSG_NOSIGNAL);
        close(c);
    }
    Modo modo_;
    unsigned short porta_;
    int fd_;
    std::atomic<bool> fermo_{false};
    Contatore accettate_ = std::make_shared<std::atomic<int>>(0);
    Contatore fiumi_finiti_ = std::make_shared<std::atomic<int>>(0);
    std::thread thread_;
};

// While it lives this process can open no descriptor: the soft limit is lowered and every number below it taken.
class SenzaDescrittori {
public:
    // Must run after the test has opened every descriptor it needs. Only the soft limit changes,
    // so the destructor can raise it again without privileges, and descriptors already open keep
    // working.
    SenzaDescrittori() {
        getrlimit(RLIMIT_NOFILE, &prima_);
        const int sonda = open("/dev/null", O_RDONLY | O_CLOEXEC);
        rlimit ridotto = prima_;
        // The probe shows the lowest free number, so at most 16 more opens fill the table. With a
        // probe of 20 the limit becomes 36, and the free numbers among 20 to 35 are taken by the
        // loop below. The minimum keeps the limit from rising above the earlier one.
        ridotto.rlim_cur = std::min<rlim_t>(prima_.rlim_cur, static_cast<rlim_t>(sonda) + 16);
        close(sonda);
        setrlimit(RLIMIT_NOFILE, &ridotto);
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) presi_.push_back(fd);
        // errno still belongs to the open that ended the loop. EMFILE means this process ran out;
        // a failure for another reason leaves the flag false, and the test can tell the
        // difference.
        esaurito_ = errno == EMFILE;
    }
    ~SenzaDescrittori() {
        for (int fd : presi_) close(fd);
        setrlimit(RLIMIT_NOFILE, &prima_);
    }
    bool esaurito() const { return esaurito_; }

private:
    rlimit prima_{};
    std::vector<int> presi_;
    bool esaurito_ = false;
};

// The runtime is declared first and therefore destroyed last, after the sshd and the store.
class Inoltri : public ::testing::Test {
protected:
    runtime::Runtime rt{2};
    std::shared_ptr<prova::HostNotiMemoria> store = std::make_shared<prova::HostNotiMemoria>();
    Sshd sshd;

    PianoConnessione piano(std::vector<InoltroPorta> inoltri) {
        auto p = prova::piano_password(sshd, sshd.porta(), store);
        p.inoltri = std::move(inoltri);
        return p;
    }
    // For tests that need the connection up; those that examine a connect error call connetti
    // themselves.
    SessioneSsh connetti_con(std::vector<InoltroPorta> inoltri) {
        auto esito = prova::aspetta(rt, connetti(piano(std::move(inoltri))));
        EXPECT_TRUE(esito) << testo(esito.errore());
        return *esito;
    }
    // -sS drops the progress meter but keeps error messages, and the ten-second cap turns a stuck
    // tunnel into a failed comparison.
    static std::string curl(std::vector<std::string> argomenti) {
        argomenti.insert(argomenti.begin(), {"curl", "-sS", "--max-time", "10"});
        return prove::esegui(argomenti);
    }
};

TEST_F(Inoltri, LocaleESocksRaggiungonoUnServerHttp) {
    ServerProva http(ServerProva::Modo::Http);
    const auto locale = prove::porta_libera();
    const auto socks = prove::porta_libera();
    auto sessione = connetti_con({{"127.0.0.1", locale, http.porta(), TipoInoltro::Locale},
                                  {"", socks, 0, TipoInoltro::Dinamico}});
    const auto url = "http://localhost:" + std::to_string(http.porta()) + "/";
    EXPECT_EQ(curl({"http://127.0.0.1:" + std::to_string(locale) + "/"}), ServerProva::pagina);
    EXPECT_EQ(curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(socks), url}), ServerProva::pagina);
    // With --socks5-hostname curl hands the name to the proxy; with --socks5 it resolves the name
    // itself and sends an address. The two calls thus take different address forms through the
    // SOCKS request.
    EXPECT_EQ(curl({"--socks5", "127.0.0.1:" + std::to_string(socks), url}), ServerProva::pagina);

    // The close is awaited, and the probes after it do not retry: both listeners must be gone by
    // the time it completes.
    prova::aspetta(rt, chiudi_connessione(sessione));
    EXPECT_LT(connetti_a(locale), 0) << "the listener outlived the session";
    EXPECT_LT(connetti_a(socks), 0);
}

TEST_F(Inoltri, DietroUnJumpHostGliInoltriStannoSulBersaglio) {
    ServerProva http(ServerProva::Modo::Http);
    Sshd bersaglio;
    // The hop opens no channel but the one to the target and listens for nobody: a forward on it would fail.
    Sshd salto({.righe_extra = {"AllowTcpForwarding local", "PermitOpen 127.0.0.1:" + std::to_string(bersaglio.porta())}});
    const auto locale = prove::porta_libera();
    const auto remota = prove::porta_libera();
    auto p = piano({{"127.0.0.1", locale, http.porta(), TipoInoltro::Locale},
                    {"127.0.0.1", remota, http.porta(), TipoInoltro::Remoto}});
    // The fixture's own sshd plays no part here: the plan is redirected to the target, and the
    // pins below cover both the target and the hop.
    p.porta = bersaglio.porta();
    p.ultimo_salto = Salto{"127.0.0.1", salto.porta(), Sshd::utente(),
                           AutPassword{Segreto::da_testo(std::string(Sshd::password()))}, std::nullopt};
    store->pin = {{"127.0.0.1", bersaglio.porta(), {bersaglio.tipo_host(), bersaglio.impronta_host()}},
                  {"127.0.0.1", salto.porta(), {salto.tipo_host(), salto.impronta_host()}}};
    auto sessione = prova::aspetta(rt, connetti(std::move(p)));
    ASSERT_TRUE(sessione) << testo(sessione.errore());
    EXPECT_EQ(curl({"http://127.0.0.1:" + std::to_string(locale) + "/"}), ServerProva::pagina);
    EXPECT_EQ(curl({"http://127.0.0.1:" + std::to_string(remota) + "/"}), ServerProva::pagina);
    prova::aspetta(rt, chiudi_connessione(*sessione));
}

// The echo peer replies only after it sees the end of its input. The client's end of stream must
// therefore cross the tunnel while the opposite direction stays open for 300 KiB of reply.
TEST_F(Inoltri, UnaMezzaChiusuraLasciaTornareLaRisposta) {
    ServerProva eco(ServerProva::Modo::Eco);
    const auto locale = prove::porta_libera();
    auto sessione = connetti_con({{"127.0.0.1", locale, eco.porta(), TipoInoltro::Locale}});
    const int fd = connetti_a(locale);
    ASSERT_GE(fd, 0);
    const std::string richiesta(300 * 1024, 'x');
    ASSERT_EQ(send(fd, richiesta.data(), richiesta.size(), MSG_NOSIGNAL), static_cast<ssize_t>(richiesta.size()));
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(leggi_fino_a_chiusura(fd), richiesta);
    close(fd);
}

// The copies' read buffer is the tree's too: once a forwarded burst is over and the connection quiet, its pages go
// back as the tree's own buffer's do.
TEST_F(Inoltri, LePagineDelBufferDelleCopieTornanoDopoLaQuiete) {
    ServerProva eco(ServerProva::Modo::Eco);
    const auto locale = prove::porta_libera();
    auto sessione = connetti_con({{"127.0.0.1", locale, eco.porta(), TipoInoltro::Locale}});
    // A null result means the tree has no forwards' buffer to look at; the watch then simply looks
    // again on a later pass.
    auto copie = [](interno::Albero& a) { return a.inoltri ? a.inoltri->buffer() : nullptr; };
    prova::RilascioOsservato rilascio(rt, sessione.driver(), copie, 128 * 1024);
    // The burst waits for the watch's first look; otherwise the buffer could fill and empty
    // unseen.
    ASSERT_TRUE(prove::attendi_che([&] { return rilascio.in_posto(); }));
    const int fd = connetti_a(locale);
    ASSERT_GE(fd, 0);
    const std::string richiesta(4 << 20, 'x');
    // Sending all 4 MiB before reading cannot deadlock, because the echo peer returns nothing
    // until the shutdown below reaches it.
    ASSERT_EQ(send(fd, richiesta.data(), richiesta.size(), MSG_NOSIGNAL), static_cast<ssize_t>(richiesta.size()));
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(leggi_fino_a_chiusura(fd).size(), richiesta.size());
    close(fd);
    EXPECT_TRUE(rilascio.rilasciati()) << (rilascio.visto_pieno() ? "the pages stayed" : "the burst filled too little");
}

// The copy toward a local client that went away ends at once: the server's stream behind the channel is cut, not
// drained until it closes on its own.
TEST_F(Inoltri, UnClienteLocaleChiusoChiudeIlCanale) {
    ServerProva fiume(ServerProva::Modo::Fiume);
    const auto locale = prove::porta_libera();
    auto sessione = connetti_con({{"127.0.0.1", locale, fiume.porta(), TipoInoltro::Locale}});
    const int fd = connetti_a(locale);
    ASSERT_GE(fd, 0);
    char b[4096];
    // Receiving a byte proves that the channel and the stream behind it are up before the client
    // leaves.
    ASSERT_GT(recv(fd, b, sizeof b, 0), 0);
    close(fd);  // with unread bytes: the relay's next write fails
    // The count rises when the peer's send fails, which requires the closure to travel through the
    // channel and the sshd to the far connection.
    EXPECT_TRUE(prove::attendi([&] { return fiume.fiumi_finiti() == 1; }, std::chrono::seconds(30)))
        << "the channel outlived its local client";
}

// A listener out of descriptors leaves the connection queued and takes it once descriptors are back.
TEST_F(Inoltri, SenzaDescrittoriLAscoltoAspettaENonChiude) {
    ServerProva eco(ServerProva::Modo::Eco);
    const auto locale = prove::porta_libera();
    auto sessione = connetti_con({{"127.0.0.1", locale, eco.porta(), TipoInoltro::Locale}});
    // A connection made before, carried through: its echo later shows that the driver has had a turn.
    const int testimone = connetti_a(locale);
    ASSERT_GE(testimone, 0);
    // The echo peer lives in this process too. Once it has accepted, the witness connection needs
    // no further descriptor and can work through the shortage.
    ASSERT_TRUE(prove::attendi([&] { return eco.accettate() == 1; }));
    // Created before the shortage, since socket() would fail during it; connetti_a is unusable
    // inside the block for the same reason.
    const int in_coda = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(in_coda, 0);
    {
        SenzaDescrittori senza;
        ASSERT_TRUE(senza.esaurito());
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(locale);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The kernel completes this handshake through the listen backlog, so it succeeds although
        // the listener cannot accept. The byte and the end of stream sent next wait in the
        // socket's buffer.
        ASSERT_EQ(connect(in_coda, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(send(in_coda, "x", 1, MSG_NOSIGNAL), 1);
        shutdown(in_coda, SHUT_WR);
        // The driver's turn that brings this echo back tried the queued connection first.
        ASSERT_EQ(send(testimone, "eco", 3, MSG_NOSIGNAL), 3);
        shutdown(testimone, SHUT_WR);
        EXPECT_EQ(leggi_fino_a_chiusura(testimone), "eco");
    }
    // Descriptors are free again here. The echo arrives only if the listener kept the queued
    // connection and then carried it through.
    EXPECT_EQ(leggi_fino_a_chiusura(in_coda), "x") << "the listener closed";
    close(in_coda);
    close(testimone);
}

TEST_F(Inoltri, RemotoRaggiungeUnServerDiQuestaParte) {
    ServerProva http(ServerProva::Modo::Http);
    const auto remota = prove::porta_libera();
    const auto verso_il_nulla = prove::porta_libera();
    // Picked but left without a listener, so connections to it are refused.
    const auto chiusa = prove::porta_libera();
    auto sessione = connetti_con({{"localhost", remota, http.porta(), TipoInoltro::Remoto},
                                  {"127.0.0.1", verso_il_nulla, chiusa, TipoInoltro::Remoto}});
    EXPECT_EQ(curl({"http://127.0.0.1:" + std::to_string(remota) + "/"}), ServerProva::pagina);
    // A local target that does not answer: the server's channel is released untouched and its client sees the end.
    const int fd = connetti_a(verso_il_nulla);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(leggi_fino_a_chiusura(fd), "");
    close(fd);
    // Asked again to show that the failed target harmed neither the session nor the other remote
    // forward.
    EXPECT_EQ(curl({"http://127.0.0.1:" + std::to_string(remota) + "/"}), ServerProva::pagina);
}

TEST_F(Inoltri, UnaSessionePersaChiudeGliAscolti) {
    // This server drops a connection that has no channel open for a second.
    Sshd impaziente({.righe_extra = {"UnusedConnectionTimeout 1"}});
    // Nothing is requested through this forward, so nobody needs to serve its destination port.
    auto p = piano({{"127.0.0.1", prove::porta_libera(), 80, TipoInoltro::Locale}});
    p.porta = impaziente.porta();
    store->pin = {{"127.0.0.1", impaziente.porta(), {impaziente.tipo_host(), impaziente.impronta_host()}}};
    // Read before the plan is moved into connetti.
    const auto locale = p.inoltri[0].porta;
    auto esito = prova::aspetta(rt, connetti(std::move(p)));
    ASSERT_TRUE(esito) << testo(esito.errore());
    // Shows that the listener existed; otherwise the refusal awaited below would prove nothing.
    const int prima = connetti_a(locale);
    EXPECT_GE(prima, 0);
    close(prima);
    EXPECT_TRUE(prove::attendi_che([&] {
        const int fd = connetti_a(locale);
        if (fd >= 0) close(fd);
        return fd < 0;
    })) << "the listener outlived its session";
}

TEST_F(Inoltri, PortaOccupataDaErroreTunnelENessunAscoltoResta) {
    const auto prima = prove::porta_libera();
    const auto occupata = prove::porta_libera();
    const int occupante = ascolta_su(occupata);
    ASSERT_GE(occupante, 0);
    // The free port is listed ahead of the occupied one, so a listener may already be open when
    // the second fails. The connect must then fail as a whole and leave no listener behind.
    auto esito = prova::aspetta(rt, connetti(piano({{"127.0.0.1", prima, 80, TipoInoltro::Locale},
                                                    {"", occupata, 0, TipoInoltro::Dinamico}})));
    ASSERT_FALSE(esito);
    EXPECT_EQ(esito.errore(), ErroreSsh::inoltro(occupata, std::strerror(EADDRINUSE)));
    EXPECT_EQ(testo(esito.errore()), "tunnel 127.0.0.1:" + std::to_string(occupata) + ": " + std::strerror(EADDRINUSE));
    EXPECT_LT(connetti_a(prima), 0) << "the first listener outlived the failed connect";
    // A fresh bind checks more than the refused connection does: the port can really be taken
    // again.
    const int di_nuovo = ascolta_su(prima);
    EXPECT_GE(di_nuovo, 0);
    close(di_nuovo);
    close(occupante);
}

TEST_F(Inoltri, RemotoRifiutatoDalServer) {
    const auto porta = prove::porta_libera();
    const int occupante = ascolta_su(porta);  // the server cannot listen there
    auto esito = prova::aspetta(rt, connetti(piano({{"127.0.0.1", porta, 80, TipoInoltro::Remoto}})));
    ASSERT_FALSE(esito);
    EXPECT_EQ(esito.errore().tipo, ErroreSsh::Tipo::Inoltro);
    EXPECT_EQ(esito.errore().porta, porta);
    // rfind at position 0 returning 0 is a prefix test; the reason after the prefix is left open.
    EXPECT_EQ(esito.errore().testo.rfind("il server non apre la porta remota: ", 0), 0u) << esito.errore().testo;
    close(occupante);
}

// Taking int lets character literals and expressions such as hp >> 8 sit in one list without
// narrowing errors. Each value keeps its low eight bits.
V byte(std::initializer_list<int> b) {
    V v;
    for (int x : b) v.push_back(static_cast<std::uint8_t>(x));
    return v;
}

// One SOCKS client: sends `invio`, answers what came back until the listener closed the connection.
std::string scambio_socks(unsigned short porta, const V& invio) {
    const int fd = connetti_a(porta);
    // This text matches no expected reply, so a missing listener fails even the case that expects
    // no bytes.
    if (fd < 0) return "connessione rifiutata";
    send(fd, invio.data(), invio.size(), MSG_NOSIGNAL);
    auto letto = leggi_fino_a_chiusura(fd);
    close(fd);
    return letto;
}

// Building from the range keeps zero bytes, which the SOCKS replies are full of.
std::string s(const V& v) { return {v.begin(), v.end()}; }

TEST_F(Inoltri, NegoziazioniSocks) {
    ServerProva http(ServerProva::Modo::Http);
    const auto socks = prove::porta_libera();
    auto sessione = connetti_con({{"", socks, 0, TipoInoltro::Dinamico}});
    const auto chiusa = prove::porta_libera();
    const auto hp = static_cast<int>(http.porta());
    const auto cp = static_cast<int>(chiusa);
    const V ok = byte({5, 0});
    // A SOCKS5 reply: version, result code, reserved byte, address type 1 (IPv4), four address
    // bytes and two port bytes. The refusals in the table differ only in the second byte: 5 for
    // connection refused, 7 for an unsupported command, 8 for an unsupported address type.
    const V riuscita = byte({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
    const std::string get = "GET / HTTP/1.0\r\n\r\n";
    struct Caso {
        std::string nome;
        V invio;
        std::string atteso;
    };
    // Puts the HTTP request right behind the SOCKS request in the same send. Bytes the listener
    // has read beyond the negotiation must reach the target, or no page comes back.
    auto con_get = [&](V v) {
        v.insert(v.end(), get.begin(), get.end());
        return v;
    };
    const std::string pagina = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(ServerProva::pagina.size()) +
                               "\r\n\r\n" + std::string(ServerProva::pagina);
    // Greeting and request go out together, without waiting for the method reply. Ports travel
    // high byte first: 8080 would be 31, 144, as 31 * 256 + 144 = 8080. The truncated name
    // announces 255 bytes and brings two; the greeting answered with 0xFF offers no acceptable
    // method.
    const std::vector<Caso> casi = {
        {"versione 4", byte({4, 1, 0}), ""},
        {"solo utente e password", byte({5, 1, 2}), s(byte({5, 0xFF}))},
        {"nessun metodo", byte({5, 0}), s(byte({5, 0xFF}))},
        {"bind", byte({5, 1, 0, 5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), s(ok) + s(byte({5, 7, 0, 1, 0, 0, 0, 0, 0, 0}))},
        {"udp", byte({5, 1, 0, 5, 3, 0, 1, 127, 0, 0, 1, 0, 80}), s(ok) + s(byte({5, 7, 0, 1, 0, 0, 0, 0, 0, 0}))},
        {"versione 4 nella richiesta", byte({5, 1, 0, 4, 1, 0, 1, 127, 0, 0, 1, 0, 80}),
         s(ok) + s(byte({5, 7, 0, 1, 0, 0, 0, 0, 0, 0}))},
        {"tipo di indirizzo 9", byte({5, 1, 0, 5, 1, 0, 9}), s(ok) + s(byte({5, 8, 0, 1, 0, 0, 0, 0, 0, 0}))},
        {"porta chiusa", byte({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, cp >> 8, cp & 0xFF}),
         s(ok) + s(byte({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}))},
        {"ipv4 e byte riservato non zero", con_get(byte({5, 1, 0, 5, 1, 0x7F, 1, 127, 0, 0, 1, hp >> 8, hp & 0xFF})),
         s(ok) + s(riuscita) + pagina},
        {"nome", con_get(byte({5, 2, 2, 0, 5, 1, 0, 3, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', hp >> 8, hp & 0xFF})),
         s(ok) + s(riuscita) + pagina},
        {"nome troncato", byte({5, 1, 0, 5, 1, 0, 3, 255, 'a', 'b'}), s(ok)},
        {"nome non utf-8 irraggiungibile", byte({5, 1, 0, 5, 1, 0, 3, 3, 0xFF, 'x', 0xC3, 0, 80}),
         s(ok) + s(byte({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}))},
    };
    for (const auto& c : casi) {
        // Matched by its label, so renaming the row needs the same change here. Through
        // scambio_socks, which does not half-close, the listener would keep waiting for the
        // remaining bytes.
        if (c.nome == "nome troncato") {
            // Half a request, then the client goes: that connection ends, the listener goes on.
            const int fd = connetti_a(socks);
            send(fd, c.invio.data(), c.invio.size(), MSG_NOSIGNAL);
            shutdown(fd, SHUT_WR);
            EXPECT_EQ(leggi_fino_a_chiusura(fd), c.atteso) << c.nome;
            close(fd);
            continue;
        }
        EXPECT_EQ(scambio_socks(socks, c.invio), c.atteso) << c.nome;
    }
    // A full exchange after all the bad ones shows that none of them stopped the listener.
    EXPECT_EQ(curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(socks),
                    "http://localhost:" + std::to_string(http.porta()) + "/"}),
              ServerProva::pagina);
}

}  // namespace
}  // namespace tessivar::ssh
