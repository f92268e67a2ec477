// The vault commands through two headless drivers (tessivar-prova), each with its own data folder, D-Bus session
// and keyring, signed in through the scripted browser at the real provider, against our sync server on loopback.
#include "nucleo/test/pari_sync.hpp"
#include "nucleo/test/segreti_privati.hpp"
#include "nucleo/test/staffetta.hpp"
#include "prove/segreti.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

namespace tessivar::nucleo {
namespace {

using nlohmann::json;

class Driver {
public:
    // `base`: the sync server's address this driver uses, when not the server's own.
    Driver(const std::filesystem::path& casa, const std::string& bus, const prova::PariSync& pari, const std::string& utente,
           const std::string& base = {})
        : utente_(utente),
          p_({TESSIVAR_PROVA}, {{"DBUS_SESSION_BUS_ADDRESS", bus},
                                {"XDG_DATA_HOME", (casa / "dati").string()},
                                {"HOME", casa.string()},
                                {"TESSIVAR_ISSUER", pari.issuer()},
                                {"TESSIVAR_SYNC_URL", base.empty() ? pari.base() : base}}) {}
    ~Driver() { browser_.clear(); }

    // One call's answer line; an opened URL meanwhile is signed in by the scripted browser, events are counted.
    json chiama(const std::string& cmd, json args = json::object()) {
        const int id = ++ultimo_;
        p_.scrivi_riga(json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
        while (auto riga = p_.leggi_riga(prova::Staffetta::guardia)) {
            auto j = json::parse(*riga);
            if (j.contains("apri_url"))
                browser_.push_back(std::make_unique<prove::Processo>(std::vector<std::string>{
                    "node", std::string(TESSIVAR_NODE_PROVE) + "/accesso_browser.mjs", j["apri_url"], "--utente", utente_}));
            if (j.contains("evento") && j["evento"] == "sync") eventi_sync.push_back(j);
            if (j.contains("id") && j["id"] == id) return j;
        }
        ADD_FAILURE() << "no answer to " << cmd;
        return json::object();
    }
    json ok(const std::string& cmd, json args = json::object()) {
        auto r = chiama(cmd, std::move(args));
        EXPECT_TRUE(r.contains("ok")) << cmd << ": " << r.dump();
        return r.value("ok", json());
    }
    // Waits for the start-up restore's event "account".
    void attendi_account() {
        while (auto riga = p_.leggi_riga(prova::Staffetta::guardia))
            if (json::parse(*riga).value("evento", "") == "account") return;
        ADD_FAILURE() << "no account event";
    }
    // Sends a call without waiting for its answer.
    void manda(const std::string& cmd, json args = json::object()) {
        p_.scrivi_riga(json{{"id", ++ultimo_}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
    }
    json err(const std::string& cmd, json args = json::object()) {
        auto r = chiama(cmd, std::move(args));
        EXPECT_TRUE(r.contains("err")) << cmd << ": " << r.dump();
        return r.value("err", json());
    }
    std::vector<json> eventi_sync;
    pid_t pid() const { return p_.pid(); }

private:
    std::string utente_;
    prove::Interattivo p_;
    std::vector<std::unique_ptr<prove::Processo>> browser_;
    int ultimo_ = 0;
};

TEST(Comandi, DueDriverCreanoAprono) {
    prova::segreti_privati();
    prove::ServizioSegreti secondo;  // B's own keyring on its own bus
    prova::PariSync pari;
    prova::Staffetta staffetta(pari.base());  // B's way to the server
    prove::CartellaTemporanea casa_a, casa_b;
    const std::string utente = "zoe" + std::to_string(::getpid());
    Driver a(casa_a.percorso(), prova::segreti_privati().indirizzo_bus(), pari, utente);
    const auto nuovo_b = [&] {
        return std::make_unique<Driver>(casa_b.percorso(), secondo.indirizzo_bus(), pari, utente, staffetta.base());
    };
    auto b = nuovo_b();

    // Before anyone signs in every vault command routes and answers the sign-in kind.
    EXPECT_EQ(a.err("dispositivi"), json({{"codice", "sync_serve_login"}}));
    EXPECT_EQ(a.err("cassaforte_sblocca", {{"password", "x"}}), json({{"codice", "sync_serve_login"}}));
    EXPECT_EQ(a.ok("cassaforte_rinuncia"), nullptr);

    EXPECT_EQ(a.ok("account_accedi"), nullptr);
    EXPECT_EQ(a.ok("account_stato")["stato"], "da_creare");
    const auto codice = a.ok("cassaforte_prepara", {{"password", "la password"}});
    ASSERT_TRUE(codice.is_string());
    EXPECT_EQ(codice.get<std::string>().size(), 79u);
    EXPECT_EQ(a.ok("cassaforte_conferma"), json({{"cancellatiLa", 0}, {"cancellatiQui", 0}, {"caricati", 0}, {"scaricati", 0}}));
    EXPECT_EQ(a.ok("account_stato")["stato"], "pronta");
    const json macchina = {{"name", "server"}, {"host", "10.0.0.1"}, {"port", 22}, {"username", "u"}, {"authMethod", "none"}};
    ASSERT_TRUE(a.chiama("macchina_salva", {{"m", macchina}}).contains("ok"));
    const auto caricati = a.ok("cassaforte_sincronizza")["caricati"];
    EXPECT_GE(caricati.get<int>(), 1);  // the machine and whatever else its save touched

    EXPECT_EQ(b->ok("account_accedi"), nullptr);
    EXPECT_EQ(b->ok("account_stato")["stato"], "bloccata");
    EXPECT_EQ(b->err("cassaforte_sblocca", {{"password", "sbagliata"}}), json({{"codice", "sync_password_sbagliata"}}));
    EXPECT_EQ(b->ok("cassaforte_sblocca", {{"password", "la password"}})["scaricati"], caricati);
    const auto elenco = b->ok("elenco");
    EXPECT_NE(elenco.dump().find("10.0.0.1"), std::string::npos) << elenco.dump();

    const auto dispositivi = a.ok("dispositivi");
    ASSERT_TRUE(dispositivi["elenco"].is_array()) << dispositivi.dump();
    EXPECT_EQ(dispositivi["elenco"].size(), 2u);
    EXPECT_TRUE(dispositivi["questo"].is_string());

    // B killed while its upload waits at the server's door: the upload still lands, and B never hears of it. B
    // restarts signed in from its saved sign-in, loses nothing, and the next passes converge.
    for (int i = 0; i < 150; ++i) {
        auto m = macchina;
        m["name"] = "b" + std::to_string(i);
        ASSERT_TRUE(b->chiama("macchina_salva", {{"m", m}}).contains("ok"));
    }
    const int caricamenti = staffetta.risposte("POST /v1/sincronizza");
    staffetta.trattieni("POST /v1/sincronizza");
    b->manda("cassaforte_sincronizza");
    ASSERT_TRUE(staffetta.attendi_trattenuta());
    b.reset();  // SIGKILL
    staffetta.rilascia();
    ASSERT_TRUE(staffetta.attendi_risposte("POST /v1/sincronizza", caricamenti + 1));
    const auto riavvia_b = [&] {
        b.reset();  // SIGKILL
        b = nuovo_b();
        b->attendi_account();
        EXPECT_EQ(b->ok("account_stato")["stato"], "pronta");
    };
    riavvia_b();
    EXPECT_TRUE(b->chiama("cassaforte_sincronizza").contains("ok"));
    // That pass rotated the refresh token (the restart kept no access token); killed again, B still restarts
    // signed in, so the rotated token was saved.
    riavvia_b();
    EXPECT_TRUE(b->chiama("cassaforte_sincronizza").contains("ok"));
    EXPECT_TRUE(a.chiama("cassaforte_sincronizza").contains("ok"));
    EXPECT_TRUE(b->chiama("cassaforte_sincronizza").contains("ok"));
    const auto nomi = [](Driver& d) {
        std::vector<std::string> tutti;
        const auto elenco = d.ok("elenco");
        for (const auto& m : elenco.value("macchine", json::array())) tutti.push_back(m.dump());
        if (tutti.empty()) ADD_FAILURE() << elenco.dump().substr(0, 400);
        std::sort(tutti.begin(), tutti.end());
        return tutti;
    };
    const auto da_a = nomi(a);
    EXPECT_EQ(da_a.size(), 151u);
    EXPECT_EQ(nomi(*b), da_a);
}

// The names of the machines in `d`'s list, sorted.
// Two drivers of one user, each with its own folder and keyring, beside one provider and sync server.
struct DueDriver {
    prove::ServizioSegreti secondo;
    prova::PariSync pari;
    prova::Staffetta staffetta{pari.base()};  // A's way to the server
    prove::CartellaTemporanea casa_a, casa_b;
    std::string utente;
    Driver a, b;
    explicit DueDriver(const std::string& nome)
        : utente(nome + std::to_string(::getpid())),
          a(casa_a.percorso(), prova::segreti_privati().indirizzo_bus(), pari, utente, staffetta.base()),
          b(casa_b.percorso(), secondo.indirizzo_bus(), pari, utente) {}
};

std::vector<std::string> nomi_macchine(Driver& d) {
    std::vector<std::string> nomi;
    for (const auto& m : d.ok("elenco").value("macchine", json::array())) nomi.push_back(m.value("name", ""));
    std::sort(nomi.begin(), nomi.end());
    return nomi;
}

// A vault created by A with two machines and opened by B, which adds one. A record that A already holds altered at
// the server, then an index rolled back below what B has seen: each gives sync_sicurezza and the alarm, and
// nothing held locally is lost or overwritten.
TEST(Comandi, AllarmiDiSicurezza) {
    DueDriver d("sara");
    auto &a = d.a, &b = d.b;
    auto& pari = d.pari;
    const auto& utente = d.utente;
    const auto salva = [](Driver& d, const char* nome) {
        const json m = {{"name", nome}, {"host", "10.0.0.1"}, {"port", 22}, {"username", "u"}, {"authMethod", "none"}};
        EXPECT_TRUE(d.chiama("macchina_salva", {{"m", m}}).contains("ok"));
    };
    EXPECT_EQ(a.ok("account_accedi"), nullptr);
    ASSERT_TRUE(a.ok("cassaforte_prepara", {{"password", "pw giusta"}}).is_string());
    a.ok("cassaforte_conferma");
    salva(a, "uno");
    salva(a, "due");
    a.ok("cassaforte_sincronizza");
    EXPECT_EQ(b.ok("account_accedi"), nullptr);
    b.ok("cassaforte_sblocca", {{"password", "pw giusta"}});
    salva(b, "tre");
    b.ok("cassaforte_sincronizza");
    ASSERT_EQ(nomi_macchine(b), (std::vector<std::string>{"due", "tre", "uno"}));

    // A holds B's machine before anything is altered: its background loop (woken by B's upload) has nothing left
    // to fetch, so no pass of its own changes A's list between the reading below and the check.
    a.ok("cassaforte_sincronizza");
    ASSERT_EQ(nomi_macchine(a), (std::vector<std::string>{"due", "tre", "uno"}));

    // One record's nonce swapped for another's at the server, then a local change. The change wakes A's background
    // loop as well: whichever pass comes first, that one or the one asked for, reads the swap before it uploads, so
    // the change never reaches B and the alarm it raises holds for the next.
    pari.manometti_record(utente);
    salva(a, "quattro");
    const auto elenco_a = a.ok("elenco");
    EXPECT_EQ(a.err("cassaforte_sincronizza"), json({{"codice", "sync_sicurezza"}}));
    EXPECT_EQ(a.ok("account_stato")["stato"], "allarme");
    EXPECT_EQ(a.ok("elenco"), elenco_a);

    // The operator rolls the index back below what B has seen.
    const auto elenco_b = b.ok("elenco");
    pari.admin({"riporta-indice", utente, "1"});
    EXPECT_EQ(b.err("cassaforte_sincronizza"), json({{"codice", "sync_sicurezza"}}));
    EXPECT_EQ(b.ok("account_stato")["stato"], "allarme");
    EXPECT_EQ(b.ok("elenco"), elenco_b);
}

// After the local archive is reset the new services keep the signed-in user and the open vault, and the old
// services' engine is done. Were its event stream still open, revoking the old device from B would make it forget
// that device, closing the vault in the keyring that the new services share: they would end up signed out.
TEST(Comandi, AzzeraFermaIlVecchioMotore) {
    DueDriver d("ines");
    auto &a = d.a, &b = d.b;
    EXPECT_EQ(a.ok("account_accedi"), nullptr);
    ASSERT_TRUE(a.ok("cassaforte_prepara", {{"password", "pw"}}).is_string());
    a.ok("cassaforte_conferma");
    const auto vecchio = a.ok("dispositivi").value("questo", "");
    ASSERT_FALSE(vecchio.empty());
    ASSERT_TRUE(d.staffetta.attendi_risposte("GET /v1/eventi"));  // the old engine's stream is open

    EXPECT_EQ(a.ok("archivio_azzera"), nullptr);
    a.attendi_account();  // the new services restore the sign-in
    EXPECT_EQ(a.ok("account_stato")["stato"], "pronta");
    EXPECT_EQ(b.ok("account_accedi"), nullptr);
    EXPECT_EQ(b.ok("dispositivo_revoca", {{"id", vecchio}}), nullptr);
    // The server closes the revoked device's stream; a stream still served would come back after its first pause
    // (1 s) and be refused.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const auto stato = a.ok("account_stato");
    EXPECT_EQ(stato["stato"], "pronta") << stato.dump();
    EXPECT_EQ(stato["utente"]["uid"], d.utente);
    EXPECT_NE(a.ok("dispositivi").value("questo", ""), vecchio);
}

// Resident memory of a process, in MiB.
double residente_mib(pid_t pid) {
    std::ifstream stato("/proc/" + std::to_string(pid) + "/status");
    for (std::string riga; std::getline(stato, riga);)
        if (riga.starts_with("VmRSS:")) return std::stod(riga.substr(6)) / 1024;
    return 0;
}

// The same once it stops falling: the answer's line is written before the call's memory is freed.
double residente_a_riposo_mib(pid_t pid) {
    double prima = residente_mib(pid);
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const double ora = residente_mib(pid);
        if (ora >= prima - 0.25) return ora;
        prima = ora;
    }
    return prima;
}

// A server whose device list is as large as an answer may be (200,000 entries, 25.6 MiB, under the 40 MiB cap),
// as a broken or hostile one could send: what each call took goes back once it is answered. Before, every call left
// some 300 MB behind. The entries are written into the real server's database, as no endpoint registers that many
// in reasonable time.
TEST(Comandi, ElencoDispositiviGrandeNonLasciaMemoria) {
    prova::PariSync pari;
    prove::CartellaTemporanea casa;
    const std::string utente = "ugo" + std::to_string(::getpid());
    Driver a(casa.percorso(), prova::segreti_privati().indirizzo_bus(), pari, utente);
    EXPECT_EQ(a.ok("account_accedi"), nullptr);
    ASSERT_EQ(a.ok("dispositivi")["elenco"].size(), 1u);  // this device, registered
    constexpr int voci = 200'000;
    prove::esegui({"sqlite3", pari.archivio().substr(std::string("sqlite:").size()),
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(voci) +
                       ") INSERT INTO dispositivi(id, conto, nome, piattaforma, creato_ms, revocato_ms) SELECT "
                       "printf('%08x-0000-4000-8000-%012x', i, i), '" + utente + "', printf('un dispositivo %014d', i), "
                       "'linux', 1700000000000 + i, 1700000000000 + i FROM n;"});
    double dopo_il_primo = 0;
    for (int chiamata = 0; chiamata < 6; ++chiamata) {
        const auto elenco = a.ok("dispositivi")["elenco"];
        ASSERT_EQ(elenco.size(), voci + 1u);
        if (chiamata == 0) {
            EXPECT_GT(elenco.dump().size(), 25u << 20);
        }
        const double ora = residente_a_riposo_mib(a.pid());
        if (chiamata == 0) dopo_il_primo = ora;
        std::printf("dispositivi, call %d: driver RSS %.1f MiB\n", chiamata + 1, ora);  // bench/servizio_ostile.sh shows it
        EXPECT_LE(ora - dopo_il_primo, 64) << "call " << chiamata + 1 << ": " << ora << " MiB, " << dopo_il_primo
                                           << " after the first";
    }
}

}  // namespace
}  // namespace tessivar::nucleo
