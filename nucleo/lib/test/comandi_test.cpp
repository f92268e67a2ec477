/*
 * Drives GestoreComandi with a fake shell and a collecting responder, without a page or an open
 * archive. Each test registers bodies for command names, sends invocations through gestisci, then
 * waits on Raccolta for the answers, since asynchronous bodies can finish after gestisci has
 * returned. The bool from gestisci tells whether the name was routed; argument errors, body errors
 * and exceptions all arrive as answers.
 */
#include "nucleo/lib/comandi.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace tessivar::nucleo {
namespace {

using nlohmann::json;

// Wraps each answer under `ok` or `err` so that both outcomes share one list in arrival order. The
// mutex is needed because answers can come from runtime threads while the test thread waits.
class Raccolta : public Risposta {
public:
    void risolvi(const json& v) override { metti({{"ok", v}}); }
    void rifiuta(const json& v) override { metti({{"err", v}}); }
    // Waits for at least n answers but gives up after 60 seconds and returns a copy of what has
    // arrived, so a caller must check the size or index with at().
    std::vector<json> attendi(std::size_t n) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(60), [&] { return risposte_.size() >= n; });
        return risposte_;
    }
    void metti(json r) {
        std::lock_guard lock(mutex_);
        risposte_.push_back(std::move(r));
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<json> risposte_;
};

class SenzaShell : public Applicazione {
public:
    void emetti(const std::string&, const json&) override {}
    EsitoServizio scrivi_appunti(const std::string&) override { return runtime::Vuoto{}; }
    EsitoTestoServizio leggi_appunti() override { return std::string(); }
    EsitoServizio apri_url(const std::string&) override { return runtime::Vuoto{}; }
};

struct Banco : ::testing::Test {
    // Declared before the state that keeps a reference to it, so it is built first and destroyed
    // after it.
    runtime::Runtime rt{2, 1};
    StatoApp s{rt};
    SenzaShell app;
    GestoreComandi g;
    std::shared_ptr<Raccolta> raccolta = std::make_shared<Raccolta>();

    bool chiama(std::string nome, json argomenti) {
        Invocazione inv{std::move(nome), std::move(argomenti), false, nullptr, raccolta};
        return g.gestisci(inv, s, app);
    }
};

TEST_F(Banco, AsynchronousCallsAnswerInTheOrderTheyFinish) {
    g.registra("term_chiudi", CorpoAsincrono([](Contesto& ctx) -> boost::asio::awaitable<Esito> {
        const auto id = ctx.argomenti.u32("id");
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(id));
        co_await t.async_wait(boost::asio::use_awaitable);
        co_return Esito(json(id));
    }));
    // The argument doubles as the delay in milliseconds: the call sent first sleeps 300 and the
    // second 1, so answers in call order would fail the checks below.
    ASSERT_TRUE(chiama("term_chiudi", {{"id", 300}}));
    ASSERT_TRUE(chiama("term_chiudi", {{"id", 1}}));
    auto risposte = raccolta->attendi(2);
    ASSERT_EQ(risposte.size(), 2u);
    EXPECT_EQ(risposte[0], json({{"ok", 1}}));
    EXPECT_EQ(risposte[1], json({{"ok", 300}}));
}

TEST_F(Banco, ArgumentErrorsStopBeforeTheBodyAndUnroutedNamesAreNotHandled) {
    int corpi = 0;
    g.registra("host_dimentica", CorpoSincrono([&](Contesto&) {
        ++corpi;
        return Esito();
    }));
    g.registra("term_chiudi", CorpoAsincrono([&](Contesto&) -> boost::asio::awaitable<Esito> {
        ++corpi;
        co_return Esito();
    }));
    EXPECT_FALSE(chiama("Host_dimentica", {{"host", "h"}, {"porta", 22}}));
    EXPECT_FALSE(chiama("elenco", json::object()));  // in the table, but no body in this build
    // The first unreadable argument answers; `porta` is not looked at.
    ASSERT_TRUE(chiama("host_dimentica", {{"host", 1}, {"porta", 65536}}));
    ASSERT_TRUE(chiama("term_chiudi", json::object()));  // answered later, from its task
    ASSERT_TRUE(chiama("host_dimentica", {{"host", "h"}, {"porta", 22}, {"extra", true}}));
    // Two of the five calls were not routed and give no answer, so three are expected. Only the
    // first position is checked; the other two may swap, because one comes from a task, and are
    // searched for with count.
    auto risposte = raccolta->attendi(3);
    ASSERT_EQ(risposte.size(), 3u);
    EXPECT_EQ(risposte[0]["err"],
              "invalid args `host` for command `host_dimentica`: invalid type: integer `1`, expected a string");
    // Only the call with readable arguments reached its body, and its surplus key `extra` was
    // ignored.
    EXPECT_EQ(corpi, 1);
    EXPECT_TRUE(std::count(risposte.begin(), risposte.end(), json({{"err", "command term_chiudi missing required key id"}})));
    EXPECT_TRUE(std::count(risposte.begin(), risposte.end(), json({{"ok", nullptr}})));
}

TEST_F(Banco, BodyErrorIsTheErroreComandoObject) {
    g.registra("term_scorri", CorpoSincrono([](Contesto&) { return Esito(errore_con_dettaglio("sessione", "sessione 9 inesistente")); }));
    ASSERT_TRUE(chiama("term_scorri", {{"id", 9}, {"righe", -3}}));
    EXPECT_EQ(raccolta->attendi(1).at(0), json({{"err", {{"codice", "sessione"}, {"dettaglio", "sessione 9 inesistente"}}}}));
}

// A body that throws, synchronous or not, with a standard exception or another value: the page gets the error object
// of an unknown failure, and none of the exception's text.
TEST_F(Banco, AThrowingBodyAnswersTheUnknownErrorObject) {
    g.registra("host_dimentica", CorpoSincrono([](Contesto&) -> Esito { throw std::runtime_error("SSH_FXP_STRANO 201"); }));
    g.registra("term_chiudi", CorpoAsincrono([](Contesto&) -> boost::asio::awaitable<Esito> {
        throw std::runtime_error("SSH_FXP_STRANO 202");
        // Never reached, but a co_return is what makes the lambda a coroutine; without it the
        // exception would leave the plain call instead of the awaited task.
        co_return Esito();
    }));
    g.registra("term_scorri", CorpoSincrono([](Contesto&) -> Esito { throw 7; }));
    ASSERT_TRUE(chiama("host_dimentica", {{"host", "h"}, {"porta", 22}}));
    ASSERT_TRUE(chiama("term_chiudi", {{"id", 1}}));
    ASSERT_TRUE(chiama("term_scorri", {{"id", 9}, {"righe", -3}}));
    const auto risposte = raccolta->attendi(3);
    ASSERT_EQ(risposte.size(), 3u);
    for (const auto& r : risposte) EXPECT_EQ(r, json({{"err", {{"codice", "sync_ignoto"}}}}));
}

TEST_F(Banco, RawBytesPayloadIsRefusedAtTheFirstKey) {
    g.registra("host_dimentica", CorpoSincrono([](Contesto&) { return Esito(); }));
    // Built by hand because chiama passes false for the raw-bytes flag. The refusal names `host`,
    // the first key the command reads.
    Invocazione inv{"host_dimentica", json(), true, nullptr, raccolta};
    ASSERT_TRUE(g.gestisci(inv, s, app));
    EXPECT_EQ(raccolta->attendi(1).at(0)["err"],
              "command host_dimentica expected a value for key host but the IPC call used a bytes payload");
}

}  // namespace
}  // namespace tessivar::nucleo
