// The session queue's closing rules: finished for the receiver once every sender is gone and nothing is left;
// closed for the senders once the receiver is gone (what was queued is dropped); the item bound and the byte
// budget that holds back the senders that wait; the bell that wakes the receiver with no item.
#include "motori/runtime/coda_sessione.hpp"
#include "motori/runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <utility>

namespace tessivar::runtime {
namespace {

using namespace std::chrono_literals;
using Coda = CodaSessione<int>;

TEST(CodaSessione, FinitaQuandoOgniMittenteEAndatoENienteResta) {
    auto [m, r] = Coda::crea(0, 100);
    auto copia = m;
    ASSERT_TRUE(m.invia(1));
    m = {};
    EXPECT_FALSE(r.finita()) << "a copy of the sender is still alive";
    copia = {};
    EXPECT_FALSE(r.finita()) << "an item is still queued";
    EXPECT_EQ(r.prova_ricevi(), std::optional<int>(1));
    EXPECT_TRUE(r.finita());
}

TEST(CodaSessione, ChiusaPerIMittentiQuandoIlRicevitoreEAndato) {
    auto [m, r] = Coda::crea(2, 100);
    EXPECT_EQ(m.prova_invia(1, 10), EsitoInvio::Ok);
    EXPECT_EQ(m.prova_invia(2, 10), EsitoInvio::Ok);
    EXPECT_EQ(m.prova_invia(3, 10), EsitoInvio::Piena) << "the item bound";
    EXPECT_TRUE(m.invia(4)) << "invia ignores the item bound";
    {
        auto via = std::move(r);
    }
    EXPECT_EQ(m.prova_invia(5), EsitoInvio::Chiusa);
    EXPECT_FALSE(m.invia(6));
    EXPECT_FALSE(m.invia_bloccante(7, 1000)) << "no wait for room once nobody reads";
}

TEST(CodaSessione, IlBudgetDiByteTrattieneChiAttendeFinoAllaLettura) {
    Runtime rt(2, 1);
    auto [m, r] = Coda::crea(0, 10);
    ASSERT_TRUE(m.invia(1, 10));
    auto inviato = asio::co_spawn(rt.executor(), m.invia_attendendo(2, 5), asio::use_future);
    auto bloccante = std::async(std::launch::async, [&m = m] { return m.invia_bloccante(3, 5); });
    EXPECT_EQ(inviato.wait_for(50ms), std::future_status::timeout) << "held back above the budget";
    EXPECT_EQ(bloccante.wait_for(1ms), std::future_status::timeout);
    EXPECT_EQ(r.prova_ricevi(), std::optional<int>(1));
    EXPECT_TRUE(inviato.get());
    EXPECT_TRUE(bloccante.get());
    EXPECT_EQ(r.prova_ricevi().has_value(), true);
    EXPECT_EQ(r.prova_ricevi().has_value(), true);
}

TEST(CodaSessione, IlRicevitoreCheSeNeVaLiberaChiAttende) {
    Runtime rt(2, 1);
    auto [m, r] = Coda::crea(0, 1);
    ASSERT_TRUE(m.invia(1, 5));
    auto inviato = asio::co_spawn(rt.executor(), m.invia_attendendo(2, 5), asio::use_future);
    EXPECT_EQ(inviato.wait_for(20ms), std::future_status::timeout);
    r = {};
    EXPECT_FALSE(inviato.get()) << "closed: the wait ends and the item is refused";
}

// A function, not a lambda with captures: g++ 12 destroys a coroutine lambda's owning captures twice.
asio::awaitable<int> somma(Coda::Ricevitore r) {
    int totale = 0;
    while (auto v = co_await r.ricevi()) totale += *v;
    co_return totale;
}

TEST(CodaSessione, RiceviFinisceConNienteQuandoIMittentiSonoAndati) {
    Runtime rt(2, 1);
    auto [m, r] = Coda::crea(0, 100);
    auto ricevuti = asio::co_spawn(rt.executor(), somma(std::move(r)), asio::use_future);
    std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(m.invia(3));
    ASSERT_TRUE(m.invia(4));
    m = {};
    EXPECT_EQ(ricevuti.get(), 7);
}

asio::awaitable<void> attendi(Coda::Ricevitore& r) { co_await r.attendi(); }

// The bell wakes the receiver's wait with no item: at once when it rang before the wait (once for several rings),
// from another thread while it waits; it does not keep the queue, and does nothing once the queue is gone.
TEST(CodaSessione, IlCampanelloSvegliaLAttesaSenzaUnElemento) {
    Runtime rt(2, 1);
    auto coda = std::make_shared<Coda>(0, 100);
    const std::weak_ptr<Coda> coda_debole = coda;
    Coda::Mittente m(coda);
    Coda::Ricevitore r(std::exchange(coda, nullptr));
    const auto campanello = r.campanello();
    campanello.suona();
    campanello.suona();
    auto subito = asio::co_spawn(rt.executor(), attendi(r), asio::use_future);
    ASSERT_EQ(subito.wait_for(10s), std::future_status::ready) << "a ring before the wait is kept for it";
    auto attesa = asio::co_spawn(rt.executor(), attendi(r), asio::use_future);
    EXPECT_EQ(attesa.wait_for(50ms), std::future_status::timeout) << "two rings before a wait count as one";
    std::thread([campanello] { campanello.suona(); }).join();
    ASSERT_EQ(attesa.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(r.prova_ricevi().has_value()) << "a ring is no item";
    r = {};
    m = {};
    EXPECT_TRUE(coda_debole.expired()) << "the bell keeps the queue";
    campanello.suona();  // a ring on a queue that is gone: nothing to wake, nothing touched
}

}  // namespace
}  // namespace tessivar::runtime
