// Downloads and uploads through the headless driver against a real sshd on loopback: content, progress, partial
// and temporary files, cancellation, the link question, cut connections and a killed driver, one transfer per
// target, and a server without posix-rename.
#include "nucleo/sftp/test/aperto.hpp"
#include "prove/attendi.hpp"

#include <thread>

namespace tessivar::nucleo::prova {
namespace {

TEST(SftpTrasferimenti, ScaricaECaricaConAvanzamentoFinoAlTotale) {
    Aperto a;
    const auto dati = casuale(3 * 1024 * 1024 + 1234);
    scrivi_file(a.remota.percorso() / "grande.bin", dati);
    a.remota.possiedi(a.remota.percorso());
    const auto destinazione = a.locale / "copia.bin";
    scrivi_file(destinazione, "vecchio");
    const int chiamata = a.scarica(a.remota / "grande.bin", destinazione.string());
    EXPECT_EQ(a.pagina().risposta(chiamata)["ok"], destinazione.string());
    EXPECT_EQ(leggi_file(destinazione), dati);
    const auto& progressi = a.pagina().messaggi(a.prossimo_canale);
    ASSERT_FALSE(progressi.empty());
    EXPECT_EQ(progressi.back(), json({{"fatti", dati.size()}, {"totale", dati.size()}}));
    EXPECT_TRUE(Aperto::avanzi(a.locale.percorso()).empty());

    // Upload over an existing file keeps its mode; answer the count.
    const auto su = casuale(2 * 1024 * 1024 + 77);
    scrivi_file(a.locale / "su.bin", su);
    scrivi_file(a.remota.percorso() / "su.bin", "vecchio");
    fs::permissions(a.remota.percorso() / "su.bin", fs::perms(0640));
    a.remota.possiedi(a.remota.percorso() / "su.bin");
    EXPECT_EQ(a.pagina().risposta(a.carica(json::array({(a.locale / "su.bin").string()})))["ok"], 1);
    EXPECT_EQ(leggi_file(a.remota.percorso() / "su.bin"), su);
    EXPECT_EQ(fs::status(a.remota.percorso() / "su.bin").permissions(), fs::perms(0640));
    EXPECT_EQ(a.pagina().messaggi(a.prossimo_canale).back(), json({{"fatti", su.size()}, {"totale", su.size()}}));
    EXPECT_TRUE(Aperto::avanzi(a.remota.percorso()).empty());

    // A dismissed dialog: null for a download, 0 for an upload; an empty file goes through the sequential copy.
    EXPECT_EQ(a.pagina().risposta(a.scarica(a.remota / "su.bin", nullptr))["ok"], nullptr);
    EXPECT_EQ(a.pagina().risposta(a.carica(nullptr))["ok"], 0);
    scrivi_file(a.remota.percorso() / "vuoto", "");
    a.remota.possiedi(a.remota.percorso() / "vuoto");
    EXPECT_EQ(a.pagina().risposta(a.scarica(a.remota / "vuoto", (a.locale / "vuoto").string()))["ok"], (a.locale / "vuoto").string());
    EXPECT_TRUE(fs::exists(a.locale / "vuoto"));
    const auto manca = a.pagina().risposta(a.scarica(a.remota / "manca", (a.locale / "manca").string()));
    EXPECT_EQ(manca["err"], json({{"codice", "connessione"}, {"dettaglio", "No such file: No such file"}}));
    EXPECT_FALSE(fs::exists(a.locale / "manca"));
    EXPECT_TRUE(Aperto::avanzi(a.locale.percorso()).empty());
}

TEST(SftpTrasferimenti, CaricamentiAiBordiDeiBlocchi) {
    // The server's write limit gives chunks of 261120 bytes; the local file is read a chunk ahead, and more chunks
    // than WRITEs may be in flight. Sizes at and around those edges arrive whole, progress ending at the total.
    Aperto a;
    a.remota.possiedi(a.remota.percorso());
    constexpr std::size_t blocco = 261120;
    for (const std::size_t n : {std::size_t(0), blocco - 1, blocco, 2 * blocco, 33 * blocco + 1}) {
        SCOPED_TRACE(n);
        const auto dati = casuale(n);
        const auto nome = "bordo" + std::to_string(n);
        scrivi_file(a.locale / nome, dati);
        EXPECT_EQ(a.pagina().risposta(a.carica(json::array({(a.locale / nome).string()})))["ok"], 1);
        EXPECT_EQ(leggi_file(a.remota.percorso() / nome), dati);
        const auto& progressi = a.pagina().messaggi(a.prossimo_canale);
        if (n == 0) {
            EXPECT_TRUE(progressi.empty());
        } else {
            ASSERT_FALSE(progressi.empty());
            EXPECT_EQ(progressi.back(), json({{"fatti", n}, {"totale", n}}));
        }
    }
    EXPECT_TRUE(Aperto::avanzi(a.remota.percorso()).empty());
}

TEST(SftpTrasferimenti, AnnullatoNonLasciaNienteEIlVecchioResta) {
    Aperto a;
    file_rado(a.remota.percorso() / "enorme", 1ull << 30);
    a.remota.possiedi(a.remota.percorso());
    const auto destinazione = a.locale / "enorme";
    scrivi_file(destinazione, "vecchio");
    const int giu = a.scarica(a.remota / "enorme", destinazione.string(), 7);
    const int canale = a.prossimo_canale;
    ASSERT_TRUE(a.pagina().attendi([&] { return !a.pagina().messaggi(canale).empty(); }));
    EXPECT_EQ(a.pagina().ok("sftp_annulla", {{"trasferimento", 7}}), nullptr);
    EXPECT_EQ(a.pagina().risposta(giu)["err"], json({{"codice", "annullato"}}));
    EXPECT_EQ(leggi_file(destinazione), "vecchio");
    EXPECT_TRUE(Aperto::avanzi(a.locale.percorso()).empty());

    file_rado(a.locale / "enorme", 1ull << 30);
    scrivi_file(a.remota.percorso() / "enorme", "vecchio");
    a.remota.possiedi(a.remota.percorso() / "enorme");
    const int su = a.carica(json::array({(a.locale / "enorme").string()}), false, 8);
    const int canale_su = a.prossimo_canale;
    ASSERT_TRUE(a.pagina().attendi([&] { return !a.pagina().messaggi(canale_su).empty(); }));
    a.pagina().ok("sftp_annulla", {{"trasferimento", 8}});
    EXPECT_EQ(a.pagina().risposta(su)["err"], json({{"codice", "annullato"}}));
    EXPECT_EQ(leggi_file(a.remota.percorso() / "enorme"), "vecchio");
    // The REMOVE follows the WRITEs still queued on the channel; a busy server may take it after the answer.
    EXPECT_TRUE(prove::attendi_che([&] { return Aperto::avanzi(a.remota.percorso()).empty(); }));
}

TEST(SftpTrasferimenti, ConnessioneTagliataLasciaIlVecchioInteroEIlProssimoPulisce) {
    Aperto a;
    file_rado(a.locale / "enorme", 1ull << 30);
    scrivi_file(a.remota.percorso() / "enorme", "vecchio");
    a.remota.possiedi(a.remota.percorso());
    const int su = a.carica(json::array({(a.locale / "enorme").string()}));
    const int canale = a.prossimo_canale;
    ASSERT_TRUE(a.pagina().attendi([&] { return !a.pagina().messaggi(canale).empty(); }));
    a.pagina().ok("sftp_chiudi", {{"id", a.id}});
    const auto r = a.pagina().risposta(su);
    EXPECT_EQ(r["err"]["codice"], "connessione") << r.dump();
    EXPECT_EQ(leggi_file(a.remota.percorso() / "enorme"), "vecchio");
    // The cut left the temporary file on the server; the next upload of that file from here removes it first.
    a.apri();
    scrivi_file(a.locale / "enorme", "nuovo");
    EXPECT_EQ(a.pagina().risposta(a.carica(json::array({(a.locale / "enorme").string()})))["ok"], 1);
    EXPECT_EQ(leggi_file(a.remota.percorso() / "enorme"), "nuovo");
    EXPECT_TRUE(Aperto::avanzi(a.remota.percorso()).empty());
}

TEST(SftpTrasferimenti, DriverUccisoDuranteIlDownloadIlProssimoPulisce) {
    Aperto a;
    file_rado(a.remota.percorso() / "enorme", 1ull << 30);
    a.remota.possiedi(a.remota.percorso());
    const auto destinazione = a.locale / "enorme";
    a.scarica(a.remota / "enorme", destinazione.string());
    const int canale = a.prossimo_canale;
    ASSERT_TRUE(a.pagina().attendi([&] { return !a.pagina().messaggi(canale).empty(); }));
    a.riavvia();
    EXPECT_FALSE(Aperto::avanzi(a.locale.percorso()).empty());  // what a kill leaves
    scrivi_file(a.remota.percorso() / "enorme", "intero");
    a.remota.possiedi(a.remota.percorso() / "enorme");
    EXPECT_EQ(a.pagina().risposta(a.scarica(a.remota / "enorme", destinazione.string()))["ok"], destinazione.string());
    EXPECT_EQ(leggi_file(destinazione), "intero");
    EXPECT_TRUE(Aperto::avanzi(a.locale.percorso()).empty());
}

TEST(SftpTrasferimenti, DomandaSulCollegamentoPoiSegui) {
    Aperto a;
    const auto& r = a.remota.percorso();
    scrivi_file(r / "vero", "vecchio");
    fs::create_symlink("vero", r / "l");
    a.remota.possiedi(r);
    scrivi_file(a.locale / "l", "nuovo");
    scrivi_file(a.locale / "altro", "altro");
    const json scelti = json::array({(a.locale / "altro").string(), (a.locale / "l").string()});
    EXPECT_EQ(a.pagina().risposta(a.carica(scelti, false, 5))["err"],
              json({{"codice", "collegamento"}, {"dettaglio", "l \u2192 " + (r / "vero").string()}}));
    EXPECT_FALSE(fs::exists(r / "altro"));
    EXPECT_EQ(a.pagina().risposta(a.carica(std::nullopt, true, 5))["ok"], 2);
    EXPECT_EQ(leggi_file(r / "vero"), "nuovo");
    EXPECT_TRUE(fs::is_symlink(r / "l"));
    EXPECT_EQ(leggi_file(r / "altro"), "altro");
    EXPECT_TRUE(Aperto::avanzi(r).empty());
    // The kept list is taken once; a cancelled one is gone.
    EXPECT_EQ(a.pagina().risposta(a.carica(std::nullopt, true, 5))["err"], json({{"codice", "modulo"}}));
}

TEST(SftpTrasferimenti, FileCheCresceDuranteIlDownloadArrivaFinoAllaMisuraIniziale) {
    // A live log: what was there when the download measured it comes down, and the download succeeds.
    Aperto a;
    const auto sorgente = a.remota.percorso() / "cresce";
    const auto iniziale = casuale(16 * 1024 * 1024);
    scrivi_file(sorgente, iniziale);
    a.remota.possiedi(sorgente);
    std::atomic<bool> basta{false};
    std::thread scrittore([&] {
        std::ofstream f(sorgente, std::ios::binary | std::ios::app);
        while (!basta) {
            f << std::string(4096, 'x') << std::flush;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    const auto destinazione = a.locale / "cresce";
    const auto r = a.pagina().risposta(a.scarica(sorgente.string(), destinazione.string()));
    basta = true;
    scrittore.join();
    EXPECT_EQ(r["ok"], destinazione.string()) << r.dump();
    // The file as its size was read: what was there before, then some of the appended bytes, not the later ones.
    const auto copia = leggi_file(destinazione);
    const auto finale = fs::file_size(sorgente);
    EXPECT_TRUE(copia.size() >= iniziale.size() && copia.size() < finale) << copia.size() << " of " << finale;
    EXPECT_TRUE(copia.compare(0, iniziale.size(), iniziale) == 0);
    EXPECT_EQ(copia.find_first_not_of('x', iniziale.size()), std::string::npos);
    EXPECT_TRUE(Aperto::avanzi(a.locale.percorso()).empty());
}

TEST(SftpTrasferimenti, UnSoloTrasferimentoPerDestinazione) {
    // A second transfer to a target that one is writing would share its partial or temporary file: refused, while
    // the first goes on; other targets are free, and the target is free again once the first ended.
    Aperto a;
    file_rado(a.locale / "enorme", 4ull << 30);
    scrivi_file(a.locale / "piccolo", "piccolo");
    fs::create_directories(a.locale / "altra");
    scrivi_file(a.locale / "altra" / "enorme", "altro");
    a.remota.possiedi(a.remota.percorso());
    const int su = a.carica(json::array({(a.locale / "enorme").string()}), false, 21);
    const int canale_su = a.prossimo_canale;
    ASSERT_TRUE(a.pagina().attendi([&] { return !a.pagina().messaggi(canale_su).empty(); }));
    const auto doppio = a.pagina().risposta(a.carica(json::array({(a.locale / "altra" / "enorme").string()}), false, 22));
    EXPECT_EQ(doppio["err"], json({{"codice", "connessione"},
                                   {"dettaglio", a.remota / "enorme" + ": un altro trasferimento è già in corso su questo file"}}))
        << doppio.dump();
    EXPECT_EQ(a.pagina().risposta(a.carica(json::array({(a.locale / "piccolo").string()}), false, 23))["ok"], 1);
    a.pagina().ok("sftp_annulla", {{"trasferimento", 21}});
    EXPECT_EQ(a.pagina().risposta(su)["err"], json({{"codice", "annullato"}}));
    EXPECT_EQ(a.pagina().risposta(a.carica(json::array({(a.locale / "altra" / "enorme").string()}), false, 24))["ok"], 1);
    EXPECT_EQ(leggi_file(a.remota.percorso() / "enorme"), "altro");

    file_rado(a.remota.percorso() / "sorgente", 4ull << 30);
    scrivi_file(a.remota.percorso() / "piccolo2", "p");
    a.remota.possiedi(a.remota.percorso());
    const auto destinazione = (a.locale / "giu").string();
    const int giu = a.scarica(a.remota / "sorgente", destinazione, 25);
    const int canale_giu = a.prossimo_canale;
    ASSERT_TRUE(a.pagina().attendi([&] { return !a.pagina().messaggi(canale_giu).empty(); }));
    const auto doppio_giu = a.pagina().risposta(a.scarica(a.remota / "piccolo2", destinazione, 26));
    EXPECT_EQ(doppio_giu["err"], json({{"codice", "connessione"},
                                       {"dettaglio", destinazione + ": un altro trasferimento è già in corso su questo file"}}))
        << doppio_giu.dump();
    a.pagina().ok("sftp_annulla", {{"trasferimento", 25}});
    EXPECT_EQ(a.pagina().risposta(giu)["err"], json({{"codice", "annullato"}}));
    EXPECT_EQ(a.pagina().risposta(a.scarica(a.remota / "piccolo2", destinazione, 27))["ok"], destinazione);
    EXPECT_EQ(leggi_file(destinazione), "p");
    EXPECT_TRUE(Aperto::avanzi(a.locale.percorso()).empty());
    EXPECT_TRUE(Aperto::avanzi(a.remota.percorso()).empty());
}

TEST(SftpTrasferimenti, NomeNonTestoSaltatoGliAltriContati) {
    Aperto a;
    a.remota.possiedi(a.remota.percorso());
    const fs::path strano = a.locale / std::string("x\xff");
    scrivi_file(strano, "x");
    const auto s = strano.string();
    scrivi_file(a.locale / "buono", "buono");
    const json byte(std::vector<std::uint8_t>(s.begin(), s.end()));
    const auto r = a.pagina().risposta(a.carica(json::array({(a.locale / "buono").string(), byte})));
    EXPECT_EQ(r["ok"], 1) << r.dump();
    EXPECT_EQ(leggi_file(a.remota.percorso() / "buono"), "buono");
    std::vector<std::string> remoti;
    for (const auto& v : fs::directory_iterator(a.remota.percorso())) remoti.push_back(v.path().filename().string());
    EXPECT_EQ(remoti, std::vector<std::string>{"buono"});
}

TEST(SftpTrasferimenti, SenzaPosixRenameIPassiDelBackup) {
    // sshd runs our few lines of Perl in front of sftp-server: they drop posix-rename from the VERSION reply.
    Aperto a({.sottosistema_sftp = TESSIVAR_SFTP_SENZA_POSIX});
    scrivi_file(a.remota.percorso() / "f", "vecchio");
    a.remota.possiedi(a.remota.percorso());
    scrivi_file(a.locale / "f", "nuovo contenuto");
    EXPECT_EQ(a.pagina().risposta(a.carica(json::array({(a.locale / "f").string()})))["ok"], 1);
    EXPECT_EQ(leggi_file(a.remota.percorso() / "f"), "nuovo contenuto");
    EXPECT_TRUE(Aperto::avanzi(a.remota.percorso()).empty());
}

TEST(SftpTrasferimenti, AvanziColNomeDellaDestinazioneTolti) {
    // Partial, temporary and backup files are the target's name followed by ".tessivar-parte" or
    // ".tessivar-vecchio", nothing in between: what an interrupted transfer left under those names goes with the
    // next transfer of that target, and no file of ours is written for the names anywhere else.
    Aperto a({.sottosistema_sftp = TESSIVAR_SFTP_SENZA_POSIX});
    const auto& r = a.remota.percorso();
    scrivi_file(r / "f", "vecchio");
    scrivi_file(r / "f.tessivar-parte", "avanzo");
    scrivi_file(r / "f.tessivar-vecchio", "avanzo");
    scrivi_file(r / "g", "giu");
    a.remota.possiedi(r);
    scrivi_file(a.locale / "f", "nuovo");
    scrivi_file(a.locale / "g.tessivar-parte", "avanzo");
    EXPECT_EQ(a.pagina().risposta(a.carica(json::array({(a.locale / "f").string()})))["ok"], 1);
    EXPECT_EQ(leggi_file(r / "f"), "nuovo");
    EXPECT_EQ(Aperto::avanzi(r), std::vector<std::string>{});
    const auto g = (a.locale / "g").string();
    EXPECT_EQ(a.pagina().risposta(a.scarica((r / "g").string(), g))["ok"], g);
    EXPECT_EQ(leggi_file(g), "giu");
    EXPECT_EQ(Aperto::avanzi(a.locale.percorso()), std::vector<std::string>{});
    for (const auto& v : fs::recursive_directory_iterator(a.casa.percorso()))
        EXPECT_NE(v.path().filename(), "etichetta-trasferimenti") << v.path();
}

}  // namespace
}  // namespace tessivar::nucleo::prova
