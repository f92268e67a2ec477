#include "motori/runtime/filo.hpp"
#include "motori/runtime/runtime.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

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

}  // namespace
}  // namespace tessivar::runtime
