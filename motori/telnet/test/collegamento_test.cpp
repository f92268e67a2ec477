// The Telnet link's connect and tasks against loopback peers: a port that never answers, a refused port, and a
// plain TCP server of the test that reads what the client writes and closes when told.
#include "motori/runtime/runtime.hpp"
#include "motori/telnet/collegamento.hpp"
#include "prove/telnetd.hpp"
#include "prove/uscita_raccolta.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

namespace tessivar::telnet {
namespace {

namespace asio = boost::asio;
using B = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
using prove::attendi;

class Raccolta final : public UscitaTelnet, public prove::RaccoltaUscita {
public:
    asio::awaitable<void> dati(B byte) override {
        ricevi(byte);
        co_return;
    }
    // The reason as the link gives it, beside its text; kept before the end is counted.
    void fine(std::optional<ErroreTelnet> m) override {
        errore = m;
        finisci(m ? std::optional(m->messaggio()) : std::nullopt);
    }
    std::optional<ErroreTelnet> errore;
};

EsitoConnessione connetti(runtime::Runtime& rt, const runtime::Filo& filo, std::uint16_t porta,
                          std::chrono::milliseconds limite) {
    // Wrapped in an optional: a future needs a default value, which a socket has not.
    auto passo = [](const runtime::Filo& f, std::uint16_t p,
                    std::chrono::milliseconds l) -> asio::awaitable<std::optional<EsitoConnessione>> {
        auto connessione = connetti_telnet(f, "127.0.0.1", p, l);
        co_return co_await std::move(connessione);
    };
    return *asio::co_spawn(rt.executor(), passo(filo, porta, limite), asio::use_future).get();
}

TEST(ConnettiTelnet, SilentPortRunsIntoTheDeadline) {
    runtime::Runtime rt(2);
    prove::PortaMuta muta;
    const auto inizio = std::chrono::steady_clock::now();
    auto esito = connetti(rt, rt.nuovo_filo(), muta.porta(), 400ms);
    const auto durata = std::chrono::steady_clock::now() - inizio;
    ASSERT_FALSE(esito.ha_valore());
    EXPECT_EQ(esito.errore(), ErroreTelnet::non_risponde("127.0.0.1", muta.porta()));
    EXPECT_EQ(esito.errore().messaggio(), "127.0.0.1:" + std::to_string(muta.porta()) + " non risponde");
    EXPECT_GE(durata, 400ms);
    EXPECT_LT(durata, 3s);
}

TEST(ConnettiTelnet, RefusedPortGivesTheSystemText) {
    runtime::Runtime rt(2);
    auto esito = connetti(rt, rt.nuovo_filo(), prove::porta_libera(), 5s);
    ASSERT_FALSE(esito.ha_valore());
    EXPECT_EQ(esito.errore(), ErroreTelnet::io("Connection refused", ECONNREFUSED));
    EXPECT_EQ(esito.errore().messaggio(), "Connection refused");
}

// A server of the test: accepts one client, then the test reads and writes on it directly.
struct Server {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
    asio::ip::tcp::socket client{io};
    std::uint16_t porta() const { return acceptor.local_endpoint().port(); }
    B leggi(std::size_t n) {
        B b(n);
        asio::read(client, asio::buffer(b));
        return b;
    }
};

// A link of `colonne` × 24 to `server`, accepted there; null when the connect failed.
std::shared_ptr<CollegamentoTelnet> collega(runtime::Runtime& rt, Server& server, std::uint16_t colonne,
                                            std::shared_ptr<Raccolta> raccolta) {
    const auto filo = rt.nuovo_filo();
    auto connessione = connetti(rt, filo, server.porta(), 5s);
    if (!connessione) {
        ADD_FAILURE() << connessione.errore().messaggio();
        return nullptr;
    }
    server.acceptor.accept(server.client);
    return avvia_telnet(filo, std::move(connessione).valore(), colonne, 24, std::move(raccolta));
}

TEST(CompitiTelnet, OpeningFirstThenNawsOnResizeAndOneEndWhenTheServerCloses) {
    runtime::Runtime rt(2);
    Server server;
    auto raccolta = std::make_shared<Raccolta>();
    auto link = collega(rt, server, 0, raccolta);
    ASSERT_TRUE(link);
    EXPECT_EQ(server.leggi(21), (B{255, 251, 0, 255, 251, 3, 255, 251, 24, 255, 251, 31, 255, 253, 0, 255, 253, 1, 255,
                                   253, 3}));
    EXPECT_FALSE(link->eco_remota());
    // WILL ECHO answers the opening's DO: the server echoes from the chunk that said so.
    asio::write(server.client, asio::buffer(B{255, 251, 1}));
    EXPECT_TRUE(attendi([&] { return link->eco_remota(); }));
    // DO NAWS answers the opening's WILL: the first report carries the clamped size.
    asio::write(server.client, asio::buffer(B{255, 253, 31, 'h', 'i', 13, 0}));
    EXPECT_EQ(server.leggi(9), (B{255, 250, 31, 0, 1, 0, 24, 255, 240}));
    EXPECT_TRUE(attendi([&] {
        std::lock_guard lock(raccolta->mutex);
        return raccolta->ricevuti == B{'h', 'i', 13};
    }));
    // The same size again is still reported.
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(link->ridimensiona_telnet(300, 0));
        EXPECT_EQ(server.leggi(9), (B{255, 250, 31, 1, 44, 0, 1, 255, 240}));
    }
    // Typed bytes: a lone CR leaves as CR NUL, IAC doubled.
    auto scritto = asio::co_spawn(rt.executor(), link->invia_byte_telnet(B{'l', 's', 13, 255}), asio::use_future);
    EXPECT_TRUE(scritto.get());
    EXPECT_EQ(server.leggi(6), (B{'l', 's', 13, 0, 255, 255}));

    server.client.close();
    EXPECT_TRUE(attendi([&] { return raccolta->quante_fini() == 1; }));
    EXPECT_EQ(raccolta->motivo, std::nullopt);
    EXPECT_TRUE(attendi([&] { return link->chiuso(); }));
    EXPECT_EQ(link->ridimensiona_telnet(80, 24).errore().messaggio(), "sessione chiusa");
    auto dopo = asio::co_spawn(rt.executor(), link->invia_byte_telnet(B{'x'}), asio::use_future);
    EXPECT_EQ(dopo.get().errore().messaggio(), "sessione chiusa");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(raccolta->quante_fini(), 1);
}

TEST(CompitiTelnet, AFailedWriteEndsTheLinkWithItsReason) {
    runtime::Runtime rt(2);
    Server server;
    auto raccolta = std::make_shared<Raccolta>();
    const auto filo = rt.nuovo_filo();
    auto connessione = connetti(rt, filo, server.porta(), 5s);
    ASSERT_TRUE(connessione.ha_valore());
    server.acceptor.accept(server.client);
    // The server stays and says nothing: only the opening's write can fail, on a sending side shut underneath.
    auto& socket = *connessione;
    ASSERT_EQ(::shutdown(socket.native_handle(), SHUT_WR), 0);
    auto link = avvia_telnet(filo, std::move(socket), 80, 24, raccolta);
    EXPECT_TRUE(attendi([&] { return raccolta->quante_fini() == 1; }));
    EXPECT_EQ(raccolta->motivo, std::optional<std::string>(std::strerror(EPIPE)));
    EXPECT_EQ(raccolta->errore, ErroreTelnet::io(std::strerror(EPIPE), EPIPE));
    EXPECT_TRUE(link->chiuso());
}

TEST(CompitiTelnet, ClosingTheLinkEndsBothTasksWithOneEndAndShutsTheSocket) {
    runtime::Runtime rt(2);
    Server server;
    auto raccolta = std::make_shared<Raccolta>();
    auto link = collega(rt, server, 80, raccolta);
    ASSERT_TRUE(link);
    server.leggi(21);
    link.reset();  // the session released its transport
    EXPECT_TRUE(attendi([&] { return raccolta->quante_fini() == 1; }));
    EXPECT_EQ(raccolta->motivo, std::nullopt);
    boost::system::error_code ec;
    B resto(1);
    asio::read(server.client, asio::buffer(resto), ec);
    EXPECT_EQ(ec, asio::error::eof);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(raccolta->quante_fini(), 1);
}

}  // namespace
}  // namespace tessivar::telnet
