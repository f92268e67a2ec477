// Many drains at once with back-pressure, as the sessions run them: a fast writer that waits for room, a slow
// reader that races its wake-up with a short timer, on a runtime of several threads. A race of the wake-up, the
// timer and the cancellation of the losing branch crashed here (use after free in the cancellation slot).
#include "motori/runtime/attese.hpp"
#include "motori/runtime/coda_sessione.hpp"
#include "motori/runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tessivar::runtime {
namespace {

using namespace std::chrono_literals;
using Coda = CodaSessione<int>;

constexpr int svuotamenti = 48;
constexpr int pezzi = 3000;

struct Traguardo {
    std::mutex mutex;
    std::condition_variable cv;
    int finiti = 0;
    long long ricevuti = 0;
    void arriva(int n) {
        std::lock_guard lock(mutex);
        ++finiti;
        ricevuti += n;
        cv.notify_all();
    }
    bool attendi(int n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 120s, [&] { return finiti >= n; });
    }
};

asio::awaitable<void> scrittore(Coda::Mittente m) {
    for (int i = 0; i < pezzi; ++i)
        if (!co_await m.invia_attendendo(i, 1)) co_return;
}

void lento(int i) {
    if (i % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(i % 3));
}

// The screen task's shape: take what is ready, else wait for a message or the frame timer, whichever comes first.
asio::awaitable<void> lettore_con_corsa(Coda::Ricevitore r, Traguardo& t) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    int n = 0;
    for (;;) {
        if (auto v = r.prova_ricevi()) {
            lento(++n);
            continue;
        }
        if (r.finita()) break;
        timer.expires_after(std::chrono::microseconds(n % 5));
        try {
            co_await (r.attendi() || timer.async_wait(asio::use_awaitable));
        } catch (const boost::system::system_error&) {
        }
    }
    t.arriva(n);
}

// The same through `con_scadenza`, called from a coroutine that is not on a strand.
asio::awaitable<void> lettore_con_scadenza(Coda::Ricevitore r, Traguardo& t) {
    int n = 0;
    for (;;) {
        if (auto v = r.prova_ricevi()) {
            lento(++n);
            continue;
        }
        if (r.finita()) break;
        (void)co_await con_scadenza(r.attendi(), std::chrono::microseconds(n % 5));
    }
    t.arriva(n);
}

TEST(Svuotamento, CorseSuUnoStrandPerCompito) {
    Runtime rt(4, 1);
    Traguardo t;
    for (int i = 0; i < svuotamenti; ++i) {
        auto [m, r] = Coda::crea(0, 16);
        rt.nuovo_filo().avvia(scrittore(std::move(m)));
        rt.nuovo_filo().avvia(lettore_con_corsa(std::move(r), t));
    }
    ASSERT_TRUE(t.attendi(svuotamenti));
    EXPECT_EQ(t.ricevuti, static_cast<long long>(svuotamenti) * pezzi);
}

TEST(Svuotamento, ConScadenzaFuoriDaUnoStrand) {
    Runtime rt(4, 1);
    Traguardo t;
    for (int i = 0; i < svuotamenti; ++i) {
        auto [m, r] = Coda::crea(0, 16);
        asio::co_spawn(rt.executor(), scrittore(std::move(m)), asio::detached);
        asio::co_spawn(rt.executor(), lettore_con_scadenza(std::move(r), t), asio::detached);
    }
    ASSERT_TRUE(t.attendi(svuotamenti));
    EXPECT_EQ(t.ricevuti, static_cast<long long>(svuotamenti) * pezzi);
}

}  // namespace
}  // namespace tessivar::runtime
