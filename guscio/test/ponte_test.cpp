/*
 * Drives the bridge between the page and the shell with calls made as the page makes them, and
 * checks the answers, the window actions and the messages that come out. The fixture's chiama
 * suits commands that answer before they return; the channel tests register a command of their own
 * and keep its channel for later. Recorded messages keep their receipts, so a message counts as in
 * flight until a test resets its receipt, which stands for the page taking it. The call to
 * nuova_pagina stands for a reload and ends listeners and channels alike.
 */
#include "guscio/ponte.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tessivar::guscio {
namespace {

using nlohmann::json;

// Keeps each message whole, receipt included. Clearing messaggi therefore also lets go of the
// receipts it still held.
struct UscitaRegistrata : Uscita {
    void spedisci(Messaggio m) override {
        std::lock_guard lock(mutex);
        messaggi.push_back(std::move(m));
    }
    std::mutex mutex;
    std::vector<Messaggio> messaggi;
};

struct FinestraRegistrata : Finestra {
    void minimizza() override { azioni.push_back("minimizza"); }
    void alterna_massimizzata() override { azioni.push_back("alterna"); }
    void chiudi() override { azioni.push_back("chiudi"); }
    void inizia_trascinamento() override { azioni.push_back("trascina"); }
    std::vector<std::string> azioni;
};

// The core is never reached by these calls; it needs a carrier's services all the same.
struct ServiziMuti : nucleo::Applicazione {
    void emetti(const std::string&, const json&) override {}
    nucleo::EsitoServizio scrivi_appunti(const std::string&) override { return runtime::Vuoto{}; }
    nucleo::EsitoTestoServizio leggi_appunti() override { return std::string(); }
    nucleo::EsitoServizio apri_url(const std::string&) override { return runtime::Vuoto{}; }
};

// Folds both outcomes into one value, {"ok": v} or {"err": v}, so a test needs a single
// comparison. It stays null until an answer comes, and a second answer would replace the first.
struct Esito : nucleo::Risposta {
    void risolvi(const json& v) override { valore = {{"ok", v}}; }
    void rifiuta(const json& v) override { valore = {{"err", v}}; }
    json valore;
};

class PonteTest : public ::testing::Test {
protected:
    // The result is read straight after the call: a command that answers later would give null
    // here.
    json chiama(const std::string& nome, json argomenti = json::object()) {
        auto esito = std::make_shared<Esito>();
        ponte.chiama(nome, std::move(argomenti), false, esito);
        return esito->valore;
    }
    // The bridge is built from the members before it, so it stays last: members are built in this
    // order and destroyed in the reverse one.
    ServiziMuti servizi;
    NucleoOpaco nucleo{servizi};
    UscitaRegistrata uscita;
    FinestraRegistrata finestra;
    Ponte ponte{nucleo, uscita, finestra};
};

TEST_F(PonteTest, ComandiDellaFinestraConcessi) {
    struct Caso {
        std::string nome;
        json argomenti;
        std::string azione;
    };
    // Two of the commands lead to the same action. The last two rows pass no label, and the
    // commands must work without one.
    const Caso casi[] = {
        {"plugin:window|minimize", {{"label", "main"}}, "minimizza"},
        {"plugin:window|toggle_maximize", {{"label", "main"}}, "alterna"},
        {"plugin:window|close", {{"label", "main"}}, "chiudi"},
        {"plugin:window|start_dragging", json::object(), "trascina"},
        {"plugin:window|internal_toggle_maximize", json::object(), "alterna"},
    };
    for (const auto& c : casi) {
        finestra.azioni.clear();
        EXPECT_EQ(chiama(c.nome, c.argomenti), json({{"ok", nullptr}})) << c.nome;
        // Comparing the whole list also catches an action done twice.
        EXPECT_EQ(finestra.azioni, std::vector<std::string>{c.azione}) << c.nome;
    }
    EXPECT_EQ(chiama("plugin:window|minimize", {{"label", "altra"}}), json({{"err", "window not found"}}));
}

TEST_F(PonteTest, RifiutiDellaListaDiAccesso) {
    const std::string rifiutati[] = {
        "plugin:window|maximize",
        "plugin:window|unminimize",
        "plugin:window|set_title",
        "plugin:window|hide",
        "plugin:clipboard-manager|write_text",
        "plugin:dialog|open",
        "plugin:opener|open_url",
        "plugin:window",
        "plugin:|",
        "plugin:event|listen|x",
    };
    // The name must match as a whole: "plugin:event|listen" is granted, yet the same name with
    // "|x" after it is refused. The refusal quotes the name as it came, malformed or not.
    for (const auto& nome : rifiutati)
        EXPECT_EQ(chiama(nome, {{"url", "https://example.org"}}),
                  json({{"err", "Command " + nome + " not allowed by ACL"}}));
    // Granted, but no body in this shell.
    EXPECT_EQ(chiama("plugin:window|title"), json({{"err", "Command plugin:window|title not found"}}));
    EXPECT_EQ(chiama("plugin:path|join"), json({{"err", "Command plugin:path|join not found"}}));
    EXPECT_TRUE(finestra.azioni.empty());
}

TEST_F(PonteTest, EventiAgliAscoltatori) {
    // Listener ids count up from 1 and are separate from the handler the page picks: a message is
    // addressed to the handler (7) and carries the id (1) in its value.
    EXPECT_EQ(chiama("plugin:event|listen", {{"event", "sync"}, {"target", {{"kind", "Any"}}}, {"handler", 7}}),
              json({{"ok", 1}}));
    EXPECT_EQ(chiama("plugin:event|listen", {{"event", "account"}, {"handler", 9}}), json({{"ok", 2}}));
    EXPECT_TRUE(chiama("plugin:event|listen", {{"handler", 9}}).contains("err"));
    // Nobody listens for "altro" and the listener for "account" hears neither event, so the two
    // calls give one message.
    ponte.emetti("sync", {{"errore", nullptr}});
    ponte.emetti("altro", 1);
    ASSERT_EQ(uscita.messaggi.size(), 1u);
    EXPECT_EQ(uscita.messaggi[0].tipo, Messaggio::Tipo::Evento);
    EXPECT_EQ(uscita.messaggi[0].destinatario, 7u);
    EXPECT_EQ(uscita.messaggi[0].valore, json({{"event", "sync"}, {"id", 1}, {"payload", {{"errore", nullptr}}}}));

    ponte.nuova_pagina();  // the reloaded page's callback ids mean something else
    ponte.emetti("sync", 1);
    EXPECT_EQ(uscita.messaggi.size(), 1u);
}

TEST_F(PonteTest, CanaliChiusiDalFallimentoODallaNuovaPagina) {
    std::vector<std::shared_ptr<nucleo::Canale>> presi;
    std::shared_ptr<nucleo::Risposta> in_sospeso;
    // Holding the answer past the end of the command leaves the call pending, so the test can
    // settle it when it needs to.
    ponte.aggiungi_comando("prova", [&](const json& a, nucleo::Invocazione& inv) {
        presi.push_back(inv.canale(a["canale"]));
        in_sospeso = inv.risposta;
    });
    auto esito = std::make_shared<Esito>();
    ponte.chiama("prova", {{"canale", {{"__canale__", 3}}}}, false, esito);
    ASSERT_TRUE(presi.back());
    EXPECT_TRUE(presi.back()->invia_binario({1, 2}));
    EXPECT_TRUE(presi.back()->invia_json({{"x", 1}}));
    // A refusal closes the channel of its call: the next send returns false and records nothing,
    // so the count below stays at two.
    in_sospeso->rifiuta("no");
    EXPECT_FALSE(presi.back()->invia_binario({3}));
    ASSERT_EQ(uscita.messaggi.size(), 2u);
    EXPECT_EQ(uscita.messaggi[0].byte, (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(uscita.messaggi[1].valore, json({{"x", 1}}));
    EXPECT_EQ(uscita.messaggi[1].destinatario, 3u);

    ponte.chiama("prova", {{"canale", {{"__canale__", 4}}}}, false, esito);
    // Unlike a refusal, a successful answer leaves the channel open; here it is the reload below
    // that closes it.
    in_sospeso->risolvi(1);
    EXPECT_TRUE(presi.back()->invia_json(1));
    ponte.nuova_pagina();
    EXPECT_FALSE(presi.back()->invia_json(2));

    // A bare number, a negative id or a second key beside the id makes no channel: the command
    // still runs, but gets a null pointer.
    for (const json& non_canale : {json(4), json({{"__canale__", -1}}), json({{"__canale__", 1}, {"x", 2}})}) {
        ponte.chiama("prova", {{"canale", non_canale}}, false, esito);
        EXPECT_FALSE(presi.back()) << non_canale;
    }
}

// A channel is ready while the carrier holds no receipt of its messages: what a screen task waits on.
TEST_F(PonteTest, CanaleProntoQuandoLaPaginaHaPresoTutto) {
    std::shared_ptr<nucleo::Canale> canale;
    ponte.aggiungi_comando("prova", [&](const json& a, nucleo::Invocazione& inv) { canale = inv.canale(a["canale"]); });
    ponte.chiama("prova", {{"canale", {{"__canale__", 5}}}}, false, std::make_shared<Esito>());
    ASSERT_TRUE(canale);
    EXPECT_TRUE(canale->pronto());
    ASSERT_TRUE(canale->invia_binario({1}));
    ASSERT_TRUE(canale->invia_json(2));
    EXPECT_FALSE(canale->pronto()) << "both messages are in flight";
    uscita.messaggi[0].ricevuta.reset();
    EXPECT_FALSE(canale->pronto()) << "one is still in flight";
    uscita.messaggi[1].ricevuta.reset();
    EXPECT_TRUE(canale->pronto());
    ASSERT_TRUE(canale->invia_binario({3}));
    // The third message's receipt is still held in uscita, so the channel is ready here because it
    // was closed, not because the page took the message.
    ponte.nuova_pagina();
    EXPECT_TRUE(canale->pronto()) << "a quiet channel holds no sender back: its next send fails";
    EXPECT_FALSE(canale->invia_binario({4}));
}

// A sender waiting for the page hears once, and only when it may go on: the last receipt let go, the command
// refused, the page loaded again; at once when nothing is in flight or the channel is already quiet.
TEST_F(PonteTest, AvvisoQuandoIlCanaleDiventaPronto) {
    struct Caso {
        std::string nome;
        int in_volo;  // messages sent before the sender asks
        std::function<void(nucleo::Risposta&)> prima;  // before it asks
        std::function<void(nucleo::Risposta&)> poi;  // what should wake it
    };
    const auto nulla = [](nucleo::Risposta&) {};
    const auto prese = [this](nucleo::Risposta&) {
        for (auto& m : uscita.messaggi) m.ricevuta.reset();
    };
    const auto rifiutato = [](nucleo::Risposta& r) { r.rifiuta("no"); };
    const auto ricaricata = [this](nucleo::Risposta&) { ponte.nuova_pagina(); };
    // In the first three rows the sender asks while messages are in flight, and poi wakes it. In
    // the last three the channel is ready before the question, so the notice has to come without
    // any help from poi.
    const Caso casi[] = {
        {"the page takes both messages", 2, nulla, prese},
        {"the command is refused", 1, nulla, rifiutato},
        {"the page is loaded again", 1, nulla, ricaricata},
        {"nothing in flight", 0, nulla, nulla},
        {"taken before asking", 1, prese, nulla},
        {"quiet before asking", 1, ricaricata, nulla},
    };
    for (const auto& caso : casi) {
        SCOPED_TRACE(caso.nome);
        // Makes front() below the first message of this turn, not one left by an earlier case.
        uscita.messaggi.clear();
        std::shared_ptr<nucleo::Canale> canale;
        std::shared_ptr<nucleo::Risposta> risposta;
        // Registered again each turn under the same name, because the body captures this turn's
        // variables; the newest registration has to be the one that runs.
        ponte.aggiungi_comando("prova", [&](const json& a, nucleo::Invocazione& inv) {
            canale = inv.canale(a["canale"]);
            risposta = inv.risposta;
        });
        ponte.chiama("prova", {{"canale", {{"__canale__", 7}}}}, false, std::make_shared<Esito>());
        ASSERT_TRUE(canale);
        for (int i = 0; i < caso.in_volo; ++i) ASSERT_TRUE(canale->invia_binario({1}));
        caso.prima(*risposta);
        int avvisi = 0;
        ASSERT_TRUE(canale->quando_pronto([&] { ++avvisi; }));
        if (!canale->pronto()) {
            EXPECT_EQ(avvisi, 0) << "heard while the page still holds a message";
            // With one message this reset would let go of the last receipt and rightly wake the
            // sender, so only the row with two messages is tested halfway.
            if (caso.in_volo > 1) {
                uscita.messaggi.front().ricevuta.reset();
                EXPECT_EQ(avvisi, 0) << "heard while one message is still in flight";
            }
        }
        caso.poi(*risposta);
        EXPECT_TRUE(canale->pronto());
        EXPECT_EQ(avvisi, 1);
        // A reload wakes a sender that is still waiting, as the third row shows; one already told
        // must not hear again.
        ponte.nuova_pagina();
        EXPECT_EQ(avvisi, 1) << "a notice is given once";
    }
}

}  // namespace
}  // namespace tessivar::guscio
