#include "motori/runtime/attese.hpp"
#include "motori/runtime/runtime.hpp"
#include "motori/runtime/test/lavoratori.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tessivar::runtime {
namespace {

using namespace std::chrono_literals;

// Runs `corpo` on a single-threaded context until it and everything it spawned has finished.
template <class F>
void esegui(F corpo) {
    asio::io_context ctx;
    asio::co_spawn(ctx, corpo(ctx), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    ctx.run();
}

asio::awaitable<void> pausa(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

TEST(MutexAsincrono, WaitersGetTheLockInArrivalOrder) {
    MutexAsincrono m;
    std::vector<int> ordine;
    esegui([&](asio::io_context& ctx) -> asio::awaitable<void> {
        auto primo = co_await m.blocca();
        for (int i = 1; i <= 4; ++i) {
            asio::co_spawn(ctx, [&, i]() -> asio::awaitable<void> {
                auto b = co_await m.blocca();
                ordine.push_back(i);
                co_await pausa(1ms);
            }, asio::detached);
            co_await pausa(1ms);  // let the waiter queue up before the next one
        }
        EXPECT_FALSE(m.prova_blocca().has_value());
        primo.rilascia();
    });
    EXPECT_EQ(ordine, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_TRUE(m.prova_blocca().has_value());
}

TEST(MutexAsincrono, CancelledWaiterLeavesTheQueue) {
    MutexAsincrono m;
    bool ultimo_entrato = false;
    esegui([&](asio::io_context& ctx) -> asio::awaitable<void> {
        auto tenuto = co_await m.blocca();
        // This waiter loses its race against a timer and must not keep the lock from the next one.
        auto perso = co_await con_scadenza(m.blocca(), 5ms);
        EXPECT_FALSE(perso.has_value());
        asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
            auto b = co_await m.blocca();
            ultimo_entrato = true;
        }, asio::detached);
        co_await pausa(1ms);
        tenuto.rilascia();
    });
    EXPECT_TRUE(ultimo_entrato);
}

TEST(Notifica, StoresOnePermitForTheNextWait) {
    Notifica n;
    int risvegli = 0;
    esegui([&](asio::io_context&) -> asio::awaitable<void> {
        n.notifica_uno();
        n.notifica_uno();  // several notifications before a wait count as one
        co_await n.attendi();
        ++risvegli;
        EXPECT_FALSE(co_await con_scadenza(n.attendi(), 10ms));
    });
    EXPECT_EQ(risvegli, 1);
}

TEST(Notifica, WakesAWaiterWithoutStoringAPermit) {
    Notifica n;
    esegui([&](asio::io_context& ctx) -> asio::awaitable<void> {
        bool svegliato = false;
        asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
            co_await n.attendi();
            svegliato = true;
        }, asio::detached);
        co_await pausa(1ms);
        n.notifica_uno();
        co_await pausa(1ms);
        EXPECT_TRUE(svegliato);
        EXPECT_FALSE(co_await con_scadenza(n.attendi(), 10ms));
    });
}

TEST(Notifica, NoWakeUpIsLostAcrossThreads) {
    // Ping-pong with a notifier on another thread: each notification races with the waiter going back to sleep,
    // and each must end exactly one wait.
    Runtime rt(4);
    Notifica n;
    constexpr int giri = 2000;
    std::atomic<int> visti{0};
    asio::co_spawn(rt.executor(), [&]() -> asio::awaitable<void> {
        for (int i = 0; i < giri; ++i) {
            co_await n.attendi();
            visti.fetch_add(1);
        }
    }, asio::detached);
    const auto limite = std::chrono::steady_clock::now() + 20s;
    for (int i = 0; i < giri; ++i) {
        n.notifica_uno();
        while (visti.load() <= i && std::chrono::steady_clock::now() < limite) std::this_thread::yield();
    }
    EXPECT_EQ(visti.load(), giri);
}

// Two tasks on one strand take turns through two notifications, each keeping its worker busy a while after waking
// the other. The one woken is queued behind the waker on their strand and continues on the same worker once the
// waker waits again. Each round starts with a wake from this thread, outside the runtime, while both wait: it goes
// to a free worker, but as a continuation, so the round's turns stay on that worker too. Three more workers are free
// all along; none is woken for a turn.
struct Palleggio {
    static constexpr std::size_t turni_per_giro = 40;
    Notifica a, b;
    std::vector<std::thread::id> dove;  // written on the strand only
    std::atomic<bool> basta = false;
    std::mutex mutex;
    std::condition_variable cambiato;
    std::size_t giri_finiti = 0;
};

asio::awaitable<void> a_turno(Palleggio& p, Notifica& mia, Notifica& altrui) {
    for (;;) {
        co_await mia.attendi();
        if (p.basta) co_return;
        p.dove.push_back(std::this_thread::get_id());
        if (p.dove.size() % Palleggio::turni_per_giro == 0) {
            std::lock_guard lock(p.mutex);
            ++p.giri_finiti;
            p.cambiato.notify_all();
            continue;
        }
        altrui.notifica_uno();
        prova::occupa(100us);  // the one woken waits on the strand meanwhile
    }
}

TEST(Notifica, IlSvegliatoSulloStessoFiloContinuaSulloStessoWorker) {
    constexpr std::size_t giri = 5;
    Runtime rt(4, 1);
    const auto filo = rt.nuovo_filo();
    Palleggio p;
    p.dove.reserve(giri * Palleggio::turni_per_giro);
    filo.avvia(a_turno(p, p.a, p.b));
    filo.avvia(a_turno(p, p.b, p.a));
    const long prima = prova::sonni_dei_thread();
    for (std::size_t giro = 1; giro <= giri; ++giro) {
        p.a.notifica_uno();
        std::unique_lock lock(p.mutex);
        p.cambiato.wait(lock, [&] { return p.giri_finiti == giro; });
    }
    const long sonni = prova::sonni_dei_thread() - prima;
    int cambi = 0;
    for (std::size_t i = 1; i < p.dove.size(); ++i)
        cambi += i % Palleggio::turni_per_giro != 0 && p.dove[i] != p.dove[i - 1];
    EXPECT_EQ(cambi, 0);
    EXPECT_LT(sonni, static_cast<long>(giri * Palleggio::turni_per_giro / 4))
        << "workers woken for a waiter on the waker's own strand";
    p.basta = true;
    p.a.notifica_uno();
    p.b.notifica_uno();
    rt.ferma();
}

// A waiter on another strand, woken from a worker, goes to a free worker: it runs while the waker's worker is still
// busy, rather than waiting for that worker to return. The waker wakes whoever waits until the waiter has run, so
// the wake that counts comes after the waiter is queued, whichever task started first.
asio::awaitable<void> attende_e_segna(Risveglio& r, std::atomic<bool>& svegliato) {
    co_await r.attendi();
    svegliato = true;
}

asio::awaitable<void> sveglia_e_resta(Risveglio& r, std::atomic<bool>& svegliato, std::promise<bool>& visto) {
    const auto guardia = std::chrono::steady_clock::now() + 30s;  // against a hang, not a pace
    while (!svegliato && std::chrono::steady_clock::now() < guardia) r.sveglia_in_attesa();
    visto.set_value(svegliato);
    co_return;
}

TEST(Risveglio, IlSvegliatoSuUnAltroFiloVaAUnWorkerLibero) {
    Runtime rt(4, 1);
    Risveglio r;
    std::atomic<bool> svegliato = false;
    std::promise<bool> visto;
    rt.nuovo_filo().avvia(sveglia_e_resta(r, svegliato, visto));
    rt.nuovo_filo().avvia(attende_e_segna(r, svegliato));
    EXPECT_TRUE(visto.get_future().get()) << "the waiter waited for the waker's worker to return";
    rt.ferma();
}

TEST(Risveglio, WakesOnlyCurrentWaiters) {
    Risveglio r;
    int svegliati = 0;
    esegui([&](asio::io_context& ctx) -> asio::awaitable<void> {
        r.sveglia_in_attesa();  // nobody waits: nothing is stored
        for (int i = 0; i < 3; ++i)
            asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
                co_await r.attendi();
                ++svegliati;
            }, asio::detached);
        co_await pausa(1ms);
        r.sveglia_in_attesa();
        co_await pausa(1ms);
        EXPECT_EQ(svegliati, 3);
        EXPECT_FALSE(co_await con_scadenza(r.attendi(), 10ms));
    });
}

TEST(Osservato, ReceiverSeesTheNewestValueAndTheClose) {
    auto o = std::make_shared<Osservato<std::string>>("a");
    std::vector<std::string> visti;
    esegui([&](asio::io_context& ctx) -> asio::awaitable<void> {
        auto r = o->ricevitore();
        EXPECT_EQ(r.leggi(), "a");
        asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
            o->invia("b");
            o->invia("c");  // only the newest counts
            co_await pausa(2ms);
            o->chiudi();
        }, asio::detached);
        while (co_await r.cambiato()) visti.push_back(r.leggi());
    });
    EXPECT_EQ(visti, (std::vector<std::string>{"c"}));
}

TEST(ConScadenza, ResultWhenInTimeNothingWhenLate) {
    esegui([&](asio::io_context&) -> asio::awaitable<void> {
        auto presto = [](int v) -> asio::awaitable<int> {
            co_await pausa(1ms);
            co_return v;
        };
        auto tardi = [](int v) -> asio::awaitable<int> {
            co_await pausa(500ms);
            co_return v;
        };
        EXPECT_EQ(co_await con_scadenza(presto(7), 200ms), std::optional<int>(7));
        EXPECT_EQ(co_await con_scadenza(tardi(7), 5ms), std::nullopt);
    });
}

TEST(InBloccante, RunsOnThePoolAndResumesOnTheCaller) {
    Runtime rt(2, 2);
    std::promise<std::pair<int, bool>> fatto;
    asio::co_spawn(rt.executor(), [&]() -> asio::awaitable<void> {
        auto chiamante = std::this_thread::get_id();
        int v = co_await in_bloccante(rt.pool_bloccante(), [chiamante] {
            return std::this_thread::get_id() != chiamante ? 42 : 0;
        });
        bool errore = false;
        try {
            co_await in_bloccante(rt.pool_bloccante(), []() -> int { throw std::runtime_error("disco"); });
        } catch (const std::runtime_error& e) {
            errore = std::string(e.what()) == "disco";
        }
        fatto.set_value({v, errore});
    }, asio::detached);
    auto [v, errore] = fatto.get_future().get();
    EXPECT_EQ(v, 42);
    EXPECT_TRUE(errore);
}

// Captures that own memory are destroyed once (a double release here was a crash).
TEST(InBloccante, OwningCapturesAndVoidResults) {
    Runtime rt(2, 2);
    std::promise<std::pair<std::size_t, int>> fatto;
    asio::co_spawn(rt.executor(), [&]() -> asio::awaitable<void> {
        std::string testo(100, 'x');
        auto p = std::make_unique<int>(3);
        auto somma = [t = std::move(testo), p = std::move(p)] { return t.size() + static_cast<std::size_t>(*p); };
        auto n = co_await in_bloccante(rt.pool_bloccante(), std::move(somma));
        int visto = 0;
        auto conta = [&visto, s = std::string(50, 'y')] { visto = static_cast<int>(s.size()); };
        co_await in_bloccante(rt.pool_bloccante(), std::move(conta));
        fatto.set_value({n, visto});
    }, asio::detached);
    auto [n, visto] = fatto.get_future().get();
    EXPECT_EQ(n, 103u);
    EXPECT_EQ(visto, 50);
}

// Long waits hold no thread of the blocking pool: with its only thread taken, jobs of their own threads still run, an
// exception reaches the caller, and Runtime::ferma stops a job that waits for its stop token and joins it.
TEST(InFiloProprio, OffThePoolAndStoppedByFerma) {
    Runtime rt(2, 1);
    std::promise<void> libera;
    auto occupato = libera.get_future().share();
    asio::post(rt.pool_bloccante(), [occupato] { occupato.wait(); });
    std::promise<std::pair<int, bool>> fatto;
    std::promise<void> in_attesa;
    std::atomic<bool> fermato = false;
    asio::co_spawn(rt.executor(), [&]() -> asio::awaitable<void> {
        int v = co_await in_filo_proprio(rt.fili(), [](std::stop_token) { return 42; });
        bool errore = false;
        try {
            co_await in_filo_proprio(rt.fili(), [](std::stop_token) -> int { throw std::runtime_error("rete"); });
        } catch (const std::runtime_error& e) {
            errore = std::string(e.what()) == "rete";
        }
        fatto.set_value({v, errore});
        co_await in_filo_proprio(rt.fili(), [&](std::stop_token fermo) {
            std::mutex m;
            std::condition_variable_any cv;
            in_attesa.set_value();
            std::unique_lock lock(m);
            fermato = cv.wait(lock, fermo, [] { return false; }) || fermo.stop_requested();
            return 0;
        });
    }, asio::detached);
    auto [v, errore] = fatto.get_future().get();
    EXPECT_EQ(v, 42);
    EXPECT_TRUE(errore);
    in_attesa.get_future().get();
    libera.set_value();
    rt.ferma();
    EXPECT_TRUE(fermato);
    EXPECT_EQ(rt.fili().vivi(), 0u);
}

}  // namespace
}  // namespace tessivar::runtime
