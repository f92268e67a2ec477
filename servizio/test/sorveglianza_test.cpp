// The watch of a connection waiting on the server: it speaks when its client goes or sends, and only then.
#include "servizio/sorveglianza.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace tessivar::servizio {
namespace {

namespace asio = boost::asio;

// A connection taken by the server, nothing sent on it yet.
struct Connessione {
    asio::io_context io;
    tcp::acceptor accettatore{io, {asio::ip::address_v4::loopback(), 0}};
    tcp::socket cliente{io};
    tcp::socket servente{io};

    Connessione() {
        cliente.connect(accettatore.local_endpoint());
        accettatore.accept(servente);
    }
    // Runs what is ready, the reactor's pending readiness among it, without waiting for anything new.
    void gira() {
        for (int i = 0; i < 4; ++i) {
            io.restart();
            io.poll();
        }
    }
    // Runs until `fatto`, at most 30 seconds (a loaded machine's margin, not a timing).
    template <class F>
    bool fino_a(F fatto) {
        auto fine = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!fatto() && std::chrono::steady_clock::now() < fine) {
            io.restart();
            io.run_one_for(std::chrono::milliseconds(100));
        }
        return fatto();
    }
};

TEST(Sorveglianza, AReadinessForBytesAnotherReadTookIsNoSign) {
    Connessione c;
    bool avvisato = false;
    Sorveglianza guardia(c.servente, [&] { avvisato = true; });
    c.gira();
    // The reactor takes the readiness of these bytes, then a handler queued before its report runs first and reads
    // them, as the connection's own read may while the thread that took the report waits for a processor.
    asio::write(c.cliente, asio::buffer("GET", 3));
    asio::post(c.io, [&] {
        char letti[3];
        asio::read(c.servente, asio::buffer(letti));
    });
    c.io.restart();
    c.io.poll_one();
    c.gira();
    EXPECT_FALSE(avvisato) << "the watch spoke with the client still there and nothing left to read";
    c.cliente.close();
    EXPECT_TRUE(c.fino_a([&] { return avvisato; })) << "the client's close went unseen";
}

TEST(Sorveglianza, SpeaksOnBytesSentOrACancelledWait) {
    const std::function<void(Connessione&)> casi[] = {
        [](Connessione& c) { asio::write(c.cliente, asio::buffer("x", 1)); },
        [](Connessione& c) { c.servente.cancel(); },
    };
    for (const auto& fai : casi) {
        Connessione c;
        bool avvisato = false;
        Sorveglianza guardia(c.servente, [&] { avvisato = true; });
        c.gira();
        fai(c);
        EXPECT_TRUE(c.fino_a([&] { return avvisato; }));
    }
}

TEST(Sorveglianza, AnEndedWatchStaysSilent) {
    Connessione c;
    bool avvisato = false;
    {
        Sorveglianza guardia(c.servente, [&] { avvisato = true; });
        c.gira();
    }
    asio::write(c.cliente, asio::buffer("x", 1));
    c.gira();
    c.servente.close();
    c.gira();
    EXPECT_FALSE(avvisato);
}

TEST(Sorveglianza, AListeningSocketTellsWhetherAConnectionReallyWaits) {
    asio::io_context io;
    tcp::acceptor accettatore{io, {asio::ip::address_v4::loopback(), 0}};
    EXPECT_FALSE(connessione_in_coda(accettatore));
    // The reactor reports a connection, then a handler queued before its report accepts it: the report comes after.
    tcp::socket primo{io};
    tcp::socket preso{io};
    bool svegliato = false;
    bool in_coda = true;
    accettatore.async_wait(tcp::acceptor::wait_read, [&](boost::system::error_code) {
        svegliato = true;
        in_coda = connessione_in_coda(accettatore);
    });
    io.poll();
    primo.connect(accettatore.local_endpoint());
    asio::post(io, [&] { accettatore.accept(preso); });
    io.restart();
    io.poll_one();
    io.restart();
    io.poll();
    ASSERT_TRUE(svegliato);
    EXPECT_FALSE(in_coda) << "a connection already accepted taken for one waiting";
    tcp::socket secondo{io};
    secondo.connect(accettatore.local_endpoint());
    EXPECT_TRUE(connessione_in_coda(accettatore));
    accettatore.close();
    EXPECT_FALSE(connessione_in_coda(accettatore));
}

}  // namespace
}  // namespace tessivar::servizio
