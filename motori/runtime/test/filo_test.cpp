#include "motori/runtime/filo.hpp"
#include "motori/runtime/runtime.hpp"
#include "motori/runtime/test/lavoratori.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace tessivar::runtime {
namespace {

constexpr int compiti = 8;
constexpr int passi = 2000;

struct Conteggio {
    std::atomic<int> dentro{0};
    std::atomic<int> sovrapposti{0};
    std::atomic<int> finiti{0};
    std::promise<void> tutti;
};

// Each step enters a section, yields to the runtime and leaves it: two tasks on two workers at once overlap.
asio::awaitable<void> a_passi(std::shared_ptr<Conteggio> c) {
    for (int i = 0; i < passi; ++i) {
        if (c->dentro.fetch_add(1) != 0) c->sovrapposti.fetch_add(1);
        c->dentro.fetch_sub(1);
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    if (c->finiti.fetch_add(1) + 1 == compiti) c->tutti.set_value();
}

TEST(Filo, ITaskDiUnFiloNonSiSovrappongono) {
    Runtime rt(4, 1);
    auto c = std::make_shared<Conteggio>();
    auto fine = c->tutti.get_future();
    const auto filo = rt.nuovo_filo();
    for (int i = 0; i < compiti; ++i) filo.avvia(a_passi(c));
    fine.wait();
    EXPECT_EQ(c->sovrapposti.load(), 0);
    rt.ferma();
}

TEST(Filo, UnFiloNuovoDaUnoStrandNonLoAnnida) {
    asio::io_context ctx;
    const auto primo = Filo::nuovo(ctx.get_executor());
    const auto secondo = Filo::nuovo(primo.executor());
    EXPECT_NE(primo.executor(), secondo.executor());
    EXPECT_NE(secondo.executor().get_inner_executor().target<asio::io_context::executor_type>(), nullptr);
    const auto da_strand_del_contesto = Filo::nuovo(asio::make_strand(ctx));
    EXPECT_NE(da_strand_del_contesto.executor().get_inner_executor().target<asio::io_context::executor_type>(),
              nullptr);
}

// A chain of handlers on one strand, each queued by the one before while it runs: the strand runs the next as the
// continuation of the last, on the worker that ran it once it returns. Three more workers are free all along; a
// next handler handed to the workers as new work would wake one of them each time, for nothing.
TEST(Filo, IlGestoreSeguenteContinuaSulloStessoWorkerSenzaSvegliarneAltri) {
    constexpr int anelli = 400;
    Runtime rt(4, 1);
    const auto filo = rt.nuovo_filo();
    std::vector<std::thread::id> dove;
    dove.reserve(anelli);
    std::promise<void> finita;
    std::function<void()> anello = [&] {
        dove.push_back(std::this_thread::get_id());
        if (dove.size() == anelli) return finita.set_value();
        asio::post(filo.executor(), anello);
        prova::occupa(std::chrono::microseconds(100));  // the next waits on the strand meanwhile
    };
    const long prima = prova::sonni_dei_thread();
    asio::dispatch(filo.executor(), anello);
    finita.get_future().wait();
    const long sonni = prova::sonni_dei_thread() - prima;
    int cambi = 0;
    for (std::size_t i = 1; i < dove.size(); ++i) cambi += dove[i] != dove[i - 1];
    EXPECT_EQ(cambi, 0);
    EXPECT_LT(sonni, anelli / 8) << "workers woken for the strand's next handler";
    rt.ferma();
}

}  // namespace
}  // namespace tessivar::runtime
