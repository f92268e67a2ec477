// Scenarios through the headless driver: the whole core as the page sees it.
#include "nucleo/test/segreti_privati.hpp"
#include "prove/interattivo.hpp"
#include "prove/processo.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Runs the driver program as a child process and exchanges one JSON value per line with it. Data
// folder, home and session bus all point at places made for the tests, so a run stays away from
// the user's own archive and keyring. Tests declare the temporary folder first, so that it
// outlives this object.
class Driver {
public:
    explicit Driver(const tessivar::prove::CartellaTemporanea& casa)
        : p_({TESSIVAR_PROVA}, {{"XDG_DATA_HOME", (casa / "dati").string()},
                                {"HOME", casa.percorso().string()},
                                {"DBUS_SESSION_BUS_ADDRESS", tessivar::nucleo::prova::segreti_privati().indirizzo_bus()}}) {}

    void scrivi_riga(const std::string& riga) { p_.scrivi_riga(riga); }
    std::optional<std::string> leggi_riga() { return p_.leggi_riga(); }
    // Sends without waiting, so several calls can be in flight; the id ties an answer back to its
    // call. `args` may be something other than an object, which one test relies on.
    void invia(int id, const std::string& cmd, json args = json::object()) {
        p_.scrivi_riga(json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
    }
    // The answers of the given ids, whatever order they come in.
    std::map<int, json> risposte(std::size_t quante) {
        std::map<int, json> trovate;
        // Counts distinct ids and stops early when the driver's output ends, so the map can be
        // shorter than asked.
        while (trovate.size() < quante) {
            auto riga = p_.leggi_riga();
            if (!riga) break;
            auto j = json::parse(*riga);
            // Broadcast events carry no id and are dropped here.
            if (j.contains("id")) trovate[j["id"].get<int>()] = j;
        }
        return trovate;
    }
    int chiudi() { return p_.chiudi(); }

private:
    tessivar::prove::Interattivo p_;
};

TEST(Prova, AvvioAnswersTheSixKeys) {
    tessivar::prove::CartellaTemporanea casa;
    Driver d(casa);
    d.invia(1, "avvio");
    auto r = d.risposte(1);
    ASSERT_TRUE(r.count(1));
    const json& ok = r[1]["ok"];
    EXPECT_EQ(ok["sistema"], "linux");
    EXPECT_EQ(ok["versione"], "0.1.2");
    EXPECT_EQ(ok["lingua"], nullptr);
    EXPECT_EQ(ok["prove"], false);
    EXPECT_EQ(ok["errore"], nullptr);
    EXPECT_TRUE(ok["benvenuto"].is_boolean());
    // The count closes the list: a seventh key would pass every check above.
    EXPECT_EQ(ok.size(), 6u);
    EXPECT_EQ(ok.begin().key(), "benvenuto");  // sorted key order
    EXPECT_EQ(d.chiudi(), 0);
}

// Nesting past the cap is refused as an unreadable line (it overflowed the stack of the code that copies and
// prints values); the driver goes on with the next call.
TEST(Prova, DeeplyNestedLinesAreUnreadable) {
    tessivar::prove::CartellaTemporanea casa;
    Driver d(casa);
    // annidato(2) gives [[]]: the brackets balance, so depth alone makes the line unreadable.
    const auto annidato = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    // One line at a time: the driver echoes an unreadable line whole, which must be read before the next is sent.
    for (const auto& riga_lunga : {R"({"id":)" + annidato(100'000) + R"(,"cmd":"elenco"})",
                                   R"({"id":2,"cmd":"elenco","args":)" + annidato(1'000'000) + "}"}) {
        d.scrivi_riga(riga_lunga);
        auto riga = d.leggi_riga();
        // Broadcast events (the account restore's, at start-up) may come first.
        while (riga && json::parse(*riga).contains("evento")) riga = d.leggi_riga();
        ASSERT_TRUE(riga);
        EXPECT_TRUE(json::parse(*riga).contains("riga_illeggibile"));
    }
    // A well-formed line whose `args` is a string: it is routed as usual and answered with an
    // argument error, which also shows that the driver survived the two lines before.
    d.invia(3, "host_dimentica", "non un oggetto");
    auto r = d.risposte(1);
    ASSERT_TRUE(r.count(3));
    EXPECT_EQ(r[3]["err"],
              "invalid args `host` for command `host_dimentica`: invalid type: string \"non un oggetto\", expected a map");
    EXPECT_EQ(d.chiudi(), 0);
}

TEST(Prova, NamesDifferingByCaseOrSpaceAreNotFound) {
    tessivar::prove::CartellaTemporanea casa;
    Driver d(casa);
    d.invia(1, "Avvio");
    d.invia(2, "avvio ");
    d.invia(3, "nessuno");
    auto r = d.risposte(3);
    EXPECT_EQ(r[1]["err"], "Command Avvio not found");
    // Two spaces: one belongs to the requested name, the other to the sentence.
    EXPECT_EQ(r[2]["err"], "Command avvio  not found");
    EXPECT_EQ(r[3]["err"], "Command nessuno not found");
    EXPECT_EQ(d.chiudi(), 0);
}

TEST(Prova, ArgumentErrorsReachThePageAsTheShellTexts) {
    tessivar::prove::CartellaTemporanea casa;
    Driver d(casa);
    // The range rows sit just outside the limits: 65536 and -1 for u16, and 2147483648 (2 to the
    // 31st) for i32. In the chiave_importa row the null passphrase is accepted, so the missing
    // `testo` is what gets reported.
    const struct {
        const char* cmd;
        json args;
        json atteso;
    } casi[] = {
        {"host_dimentica", {{"host", "h"}, {"porta", 65536}},
         "invalid args `porta` for command `host_dimentica`: invalid value: integer `65536`, expected u16"},
        {"host_dimentica", {{"host", "h"}, {"porta", -1}},
         "invalid args `porta` for command `host_dimentica`: invalid value: integer `-1`, expected u16"},
        {"host_dimentica", {{"host", "h"}, {"porta", 22.0}},
         "invalid args `porta` for command `host_dimentica`: invalid type: floating point `22.0`, expected u16"},
        {"host_dimentica", {{"host", "h"}}, "command host_dimentica missing required key porta"},
        {"chiave_importa", {{"nome", "k"}, {"passphrase", nullptr}}, "command chiave_importa missing required key testo"},
        {"term_scorri", {{"id", 1}, {"righe", 2147483648LL}},
         "invalid args `righe` for command `term_scorri`: invalid value: integer `2147483648`, expected i32"},
        {"term_chiudi", json::object(), "command term_chiudi missing required key id"},  // answered from its task
    };
    int id = 0;
    // All seven calls go out before any answer is read. Ids run from 1 to 7 in table order, and
    // the second loop restarts the count to match each answer to its row, whatever order they came
    // in.
    for (const auto& c : casi) d.invia(++id, c.cmd, c.args);
    auto r = d.risposte(std::size(casi));
    id = 0;
    for (const auto& c : casi) EXPECT_EQ(r[++id]["err"], c.atteso) << c.cmd << " " << c.args.dump();
    EXPECT_EQ(d.chiudi(), 0);
}

TEST(Prova, SerialPortListIsAnArray) {
    tessivar::prove::CartellaTemporanea casa;
    Driver d(casa);
    // The unknown argument is ignored. The ports depend on the machine and there may be none, so
    // only the type of the answer is checked.
    d.invia(1, "porte_seriali", {{"ignorato", 1}});
    auto r = d.risposte(1);
    EXPECT_TRUE(r[1]["ok"].is_array());
    EXPECT_EQ(d.chiudi(), 0);
}

}  // namespace
