// Transfers against a scripted server: sshd runs sftp-server behind a filter of the tests that changes chosen
// replies (a reply of another kind, a short read, an early end, a refusal, a reply to an id never sent, another
// version, silence) and records the kind of every request it sees, so the clean-up requests can be checked.
#include "nucleo/sftp/test/aperto.hpp"

#include <algorithm>
#include <thread>

namespace tessivar::nucleo::prova {
namespace {

using Orologio = std::chrono::steady_clock;

// The script's rules and its record of requests, in a folder the test user can read and write.
class Copione {
public:
    Copione() {
        fs::permissions(cartella_.percorso(), fs::perms::all);
        regole(json::object());
    }
    std::string comando() const {
        return std::string("/usr/bin/python3 ") + TESSIVAR_SFTP_COPIONE + " " + (cartella_ / "copione.json").string() +
               " " + (cartella_ / "registro").string();
    }
    // Rules for the sessions that start from now on; the record starts empty.
    void regole(const json& r) {
        std::ofstream(cartella_ / "copione.json") << r.dump();
        std::ofstream(cartella_ / "registro", std::ios::trunc).flush();
        fs::permissions(cartella_ / "registro", fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec |
                                                                   fs::perms::others_exec));
    }
    std::vector<std::string> richieste() const {
        std::vector<std::string> r;
        std::ifstream f(cartella_ / "registro");
        for (std::string riga; std::getline(f, riga);) r.push_back(riga);
        return r;
    }
    bool vista(const std::string& tipo) const {
        const auto r = richieste();
        return std::find(r.begin(), r.end(), tipo) != r.end();
    }

private:
    prove::CartellaTemporanea cartella_;
};

struct ConCopione {
    Copione copione;
    Aperto a{prove::OpzioniSshd{.sottosistema_sftp = copione.comando()}};
};

json regola(const std::string& richiesta, int numero, const std::string& azione) {
    return {{"regole", json::array({{{"richiesta", richiesta}, {"numero", numero}, {"azione", azione}}})}};
}

// A line of /proc/<pid>/status in MiB ("VmRSS", "VmHWM").
std::uint64_t memoria_mib(pid_t pid, const std::string& voce) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string riga; std::getline(f, riga);)
        if (riga.starts_with(voce + ":")) return std::stoull(riga.substr(voce.size() + 1)) / 1024;
    return 0;
}

// 600000 bytes: three READs or WRITEs of the server's 261120-byte limit.
constexpr std::size_t dimensione = 600000;

TEST(SftpCopione, RisposteStraneAlDownload) {
    ConCopione t;
    auto& a = t.a;
    const auto dati = casuale(dimensione);
    scrivi_file(a.remota.percorso() / "f", dati);
    a.remota.possiedi(a.remota.percorso());
    struct Caso {
        json regole;
        std::optional<std::string> errore;  // nothing: the download succeeds whole
        bool close;                         // a remote handle was opened, so a CLOSE must follow
    };
    const std::string inatteso = "Unexpected packet";
    const std::vector<Caso> casi = {
        {regola("OPEN", 1, "tipo:ATTRS"), inatteso, false},
        {regola("READ", 1, "tipo:EXTENDED_REPLY"), inatteso, true},
        {regola("READ", 2, "tipo:HANDLE"), inatteso, true},
        {regola("READ", 3, "tipo:NAME"), inatteso, true},
        {regola("READ", 3, "tipo:ATTRS"), inatteso, true},
        {regola("READ", 2, "eof"), "il file si è accorciato durante il download", true},
        {regola("EXTENDED", 1, "rifiuta"), "Permission denied: Permission denied", false},
        {regola("EXTENDED", 1, "tipo:HANDLE"), inatteso, false},
        {{{"versione", {{"tipo", "STATUS"}}}}, inatteso, false},
        {regola("READ", 1, "corta"), std::nullopt, true},
        {regola("READ", 2, "ignoto"), std::nullopt, true},
        {regola("FSTAT", 1, "tipo:NAME"), std::nullopt, true},  // no size known: read to the end, one at a time
        {regola("CLOSE", 1, "tipo:DATA"), std::nullopt, true},   // a download ignores CLOSE's outcome
        {{{"versione", {{"numero", 6}}}}, std::nullopt, true},   // the number is not checked
    };
    int numero = 0;
    for (const auto& caso : casi) {
        SCOPED_TRACE(caso.regole.dump());
        t.copione.regole(caso.regole);
        const auto destinazione = a.locale / ("giu" + std::to_string(++numero));
        const auto inizio = Orologio::now();
        const auto r = a.pagina().risposta(a.scarica(a.remota / "f", destinazione.string(), numero), std::chrono::seconds(20));
        EXPECT_LT(Orologio::now() - inizio, std::chrono::seconds(8));  // no wait for a time-out
        if (caso.errore) {
            EXPECT_EQ(r["err"], json({{"codice", "connessione"}, {"dettaglio", *caso.errore}})) << r.dump();
            EXPECT_FALSE(fs::exists(destinazione));
        } else {
            EXPECT_EQ(r["ok"], destinazione.string()) << r.dump();
            EXPECT_EQ(leggi_file(destinazione), dati);
        }
        EXPECT_EQ(t.copione.vista("CLOSE"), caso.close);
        EXPECT_TRUE(Aperto::avanzi(a.locale.percorso()).empty());
    }
}

TEST(SftpCopione, RisposteStraneAlCaricamento) {
    ConCopione t;
    auto& a = t.a;
    const auto dati = casuale(dimensione);
    scrivi_file(a.locale / "f", dati);
    struct Caso {
        json regole;
        std::optional<std::string> errore;
        bool pulizia;  // the temporary file was opened: CLOSE and REMOVE follow
        bool sostituito = false;  // the server did rename; only its answer was changed
        // The server made the temporary file but its answer was changed: without a handle the upload sends nothing
        // more (no CLOSE, no REMOVE), the file stays, and the next upload's clean-up before its OPEN removes it.
        bool senza_handle = false;
    };
    const std::string inatteso = "Unexpected packet";
    const std::vector<Caso> casi = {
        {regola("OPEN", 1, "tipo:DATA"), inatteso, false, false, true},
        {regola("WRITE", 2, "tipo:HANDLE"), inatteso, true},
        {regola("WRITE", 3, "tipo:EXTENDED_REPLY"), inatteso, true},
        {regola("FSETSTAT", 1, "rifiuta"), "Permission denied: Permission denied", true},
        {regola("CLOSE", 1, "tipo:NAME"), inatteso, true},
        {regola("EXTENDED", 2, "tipo:ATTRS"), "risposta inattesa alla rinomina", true, true},
        {regola("WRITE", 1, "ignoto"), std::nullopt, false},
        {regola("WRITE", 1, "rifiuta"), "Permission denied: Permission denied", true},
    };
    for (const auto& caso : casi) {
        SCOPED_TRACE(caso.regole.dump());
        scrivi_file(a.remota.percorso() / "f", "vecchio");
        fs::permissions(a.remota.percorso() / "f", fs::perms(0640));
        a.remota.possiedi(a.remota.percorso());
        t.copione.regole(caso.regole);
        const auto inizio = Orologio::now();
        const auto r = a.pagina().risposta(a.carica(json::array({(a.locale / "f").string()})), std::chrono::seconds(20));
        EXPECT_LT(Orologio::now() - inizio, std::chrono::seconds(8));
        if (caso.errore) {
            EXPECT_EQ(r["err"], json({{"codice", "connessione"}, {"dettaglio", *caso.errore}})) << r.dump();
            EXPECT_EQ(leggi_file(a.remota.percorso() / "f"), caso.sostituito ? dati : "vecchio");
        } else {
            EXPECT_EQ(r["ok"], 1) << r.dump();
            EXPECT_EQ(leggi_file(a.remota.percorso() / "f"), dati);
        }
        if (caso.pulizia) {
            const auto richieste = t.copione.richieste();
            const auto close = std::find(richieste.begin(), richieste.end(), "CLOSE");
            EXPECT_NE(close, richieste.end());
            EXPECT_NE(std::find(close, richieste.end(), "REMOVE"), richieste.end());
        }
        if (caso.senza_handle) {
            EXPECT_EQ(t.copione.richieste().back(), "OPEN");
            EXPECT_EQ(Aperto::avanzi(a.remota.percorso()), std::vector<std::string>{"f.tessivar-parte"});
        } else {
            EXPECT_TRUE(Aperto::avanzi(a.remota.percorso()).empty());
        }
    }
}

TEST(SftpCopione, AnnullatoLaRichiestaInVoloFinisceEContaPoiBasta) {
    // The cancel flag is read between chunks only. The server holds the first READ or WRITE (and all after it);
    // its arrival there means the copy is past its first reading of the flag. The cancel comes while it is held:
    // that request still gets its reply, its chunk is counted and reported, and only then does the transfer end
    // with "annullato", the target as it was and nothing of ours left.
    ConCopione t;
    auto& a = t.a;
    constexpr std::uint64_t blocco = 261120;
    const auto dati = casuale(dimensione);
    scrivi_file(a.remota.percorso() / "giu", dati);
    scrivi_file(a.remota.percorso() / "su", "vecchio");
    scrivi_file(a.locale / "su", dati);
    scrivi_file(a.locale / "giu", "vecchio");
    a.remota.possiedi(a.remota.percorso());
    for (const std::string richiesta : {"READ", "WRITE"}) {
        SCOPED_TRACE(richiesta);
        t.copione.regole(regola(richiesta, 1, "trattieni:1500"));
        const bool giu = richiesta == "READ";
        const int chiamata = giu ? a.scarica(a.remota / "giu", (a.locale / "giu").string(), 40)
                                 : a.carica(json::array({(a.locale / "su").string()}), false, 40);
        const int canale = a.prossimo_canale;
        ASSERT_TRUE(a.pagina().attendi([&] { return t.copione.vista(richiesta); }));
        a.pagina().ok("sftp_annulla", {{"trasferimento", 40}});
        EXPECT_EQ(a.pagina().risposta(chiamata)["err"], json({{"codice", "annullato"}}));
        EXPECT_EQ(a.pagina().messaggi(canale), std::vector<json>{json({{"fatti", blocco}, {"totale", dimensione}})});
        EXPECT_EQ(leggi_file(giu ? a.locale / "giu" : a.remota.percorso() / "su"), "vecchio");
        EXPECT_EQ(Aperto::avanzi(a.locale.percorso()), std::vector<std::string>{});
        EXPECT_EQ(Aperto::avanzi(a.remota.percorso()), std::vector<std::string>{});
    }
}

TEST(SftpCopione, AnnullatoDuranteFineESostituzioneNonHaEffetto) {
    // A server without posix-rename: the replacement is REMOVE backup, RENAME target to backup, RENAME temporary to
    // target, REMOVE backup. A cancel that comes while the server holds the finish (CLOSE) or a step of the
    // replacement changes nothing: the upload runs to its end, the target holds the new content, and nothing is
    // left under a temporary or backup name.
    ConCopione t;
    auto& a = t.a;
    const auto dati = casuale(dimensione);
    scrivi_file(a.locale / "f", dati);
    const std::vector<std::pair<std::string, int>> punti = {{"CLOSE", 1}, {"REMOVE", 2}, {"RENAME", 1}, {"RENAME", 2}};
    int trasferimento = 50;
    for (const auto& [richiesta, numero] : punti) {
        SCOPED_TRACE(richiesta + " " + std::to_string(numero));
        scrivi_file(a.remota.percorso() / "f", "vecchio");
        a.remota.possiedi(a.remota.percorso());
        auto copione = regola(richiesta, numero, "trattieni:1500");
        copione["server"] = {"/usr/bin/perl", TESSIVAR_SFTP_SENZA_POSIX};
        t.copione.regole(copione);
        const int su = a.carica(json::array({(a.locale / "f").string()}), false, ++trasferimento);
        ASSERT_TRUE(a.pagina().attendi([&, richiesta = richiesta, numero = numero] {
            const auto r = t.copione.richieste();
            return std::count(r.begin(), r.end(), richiesta) >= numero;
        }));
        a.pagina().ok("sftp_annulla", {{"trasferimento", trasferimento}});
        const auto r = a.pagina().risposta(su);
        EXPECT_EQ(r["ok"], 1) << r.dump();
        EXPECT_TRUE(leggi_file(a.remota.percorso() / "f") == dati);
        EXPECT_EQ(Aperto::avanzi(a.remota.percorso()), std::vector<std::string>{});
        const auto richieste = t.copione.richieste();
        EXPECT_EQ(std::count(richieste.begin(), richieste.end(), "RENAME"), 2);
    }
}

TEST(SftpCopione, AnnullatoAspettaLaPuliziaPrimaDellaFine) {
    // The server is slow to read (the second WRITE reaches it two seconds late, and everything after it) and stops
    // at the EOF without reading what is still queued: the cancelled upload's REMOVE must be answered before the
    // channel's EOF goes out, or the temporary file stays on the server.
    ConCopione t;
    auto& a = t.a;
    file_rado(a.locale / "grande", 1ull << 30);
    scrivi_file(a.remota.percorso() / "grande", "vecchio");
    a.remota.possiedi(a.remota.percorso());
    auto copione = regola("WRITE", 2, "trattieni:2000");
    copione["fine_brusca"] = true;
    t.copione.regole(copione);
    const int su = a.carica(json::array({(a.locale / "grande").string()}), false, 8);
    ASSERT_TRUE(a.pagina().attendi([&] { return t.copione.vista("WRITE"); }));
    a.pagina().ok("sftp_annulla", {{"trasferimento", 8}});
    EXPECT_EQ(a.pagina().risposta(su)["err"], json({{"codice", "annullato"}}));
    EXPECT_TRUE(prove::attendi_che([&] { return Aperto::avanzi(a.remota.percorso()).empty(); }));
    EXPECT_EQ(leggi_file(a.remota.percorso() / "grande"), "vecchio");
}

TEST(SftpCopione, ElencoSenzaFineFermatoEMemoriaRestituita) {
    // A listing that never ends stops at the bound with a clear error, well within the memory of the entries it
    // holds; a large real one comes back whole, and closing the handle gives its memory back.
    ConCopione t;
    auto& a = t.a;
    const auto pid = a.pagina().pid();
    const auto prima = memoria_mib(pid, "VmRSS");
    t.copione.regole(regola("READDIR", 1, "elenco:1000000000"));
    a.apri();
    const auto r = a.pagina().risposta(a.pagina().invia("sftp_elenca", {{"id", a.id}, {"cartella", "/"}}),
                                       std::chrono::seconds(300));
    EXPECT_EQ(r["err"], json({{"codice", "connessione"},
                              {"dettaglio", "elenco troppo grande: più di 1000000 voci o 256 MiB"}}))
        << r.dump().substr(0, 200);
    EXPECT_LT(memoria_mib(pid, "VmHWM"), prima + 512);

    t.copione.regole(regola("READDIR", 1, "elenco:300000"));
    a.apri();
    const auto grande = a.pagina().risposta(a.pagina().invia("sftp_elenca", {{"id", a.id}, {"cartella", "/"}}),
                                            std::chrono::seconds(300));
    ASSERT_TRUE(grande.contains("ok"));
    EXPECT_EQ(grande["ok"].size(), 300000u);
    EXPECT_EQ(grande["ok"][299999]["nome"], "voce-000299999");
    a.pagina().ok("sftp_chiudi", {{"id", a.id}});
    EXPECT_LT(memoria_mib(pid, "VmRSS"), prima + 64);
}

}  // namespace
}  // namespace tessivar::nucleo::prova
