// Downloads and uploads through the headless driver against a real sshd on loopback: content, progress, partial
// and temporary files, cancellation, the link question, a cut connection, and a server without posix-rename.
#include "nucleo/sftp/test/pagina.hpp"

#include <sys/stat.h>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace tessivar::nucleo::prova {
namespace {

struct Aperto {
    prove::CartellaTemporanea casa;
    prove::Sshd sshd;
    CartellaRemota remota;
    prove::CartellaTemporanea locale;
    Pagina pagina{casa};
    json id;
    int prossimo_canale = 100;

    explicit Aperto(prove::OpzioniSshd opzioni = {}) : sshd(std::move(opzioni)) {
        const auto m = pagina.ok("macchina_salva", {{"m", macchina(sshd)}});
        id = pagina.ok("sftp_apri", {{"richiesta", {{"macchina", m}, {"accettate", {{hp(sshd), sshd.impronta_host()}}}}}})["id"];
    }
    int scarica(const std::string& remoto, json salva, int trasferimento = 1) {
        pagina.dialogo("salva", std::move(salva));
        return pagina.invia("sftp_scarica", {{"id", id}, {"trasferimento", trasferimento}, {"remoto", remoto},
                                             {"nome", fs::path(remoto).filename().string()},
                                             {"canale", {{"canale", ++prossimo_canale}}}});
    }
    int carica(std::optional<json> apri, bool segui = false, int trasferimento = 2) {
        if (apri) pagina.dialogo("apri", *apri);
        return pagina.invia("sftp_carica", {{"id", id}, {"trasferimento", trasferimento}, {"cartella", remota.percorso().string()},
                                            {"segui", segui}, {"canale", {{"canale", ++prossimo_canale}}}});
    }
    // Leftovers of ours (partial, temporary, backup files) in a folder.
    static std::vector<std::string> avanzi(const fs::path& cartella) {
        std::vector<std::string> n;
        for (const auto& v : fs::directory_iterator(cartella)) {
            const auto nome = v.path().filename().string();
            if (nome.find(".tessivar-") != std::string::npos) n.push_back(nome);
        }
        return n;
    }
};

std::string casuale(std::size_t n) {
    std::mt19937_64 g(n);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(g());
    return s;
}

void scrivi_file(const fs::path& p, const std::string& testo) { std::ofstream(p, std::ios::binary) << testo; }
std::string leggi_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}
void file_rado(const fs::path& p, std::uintmax_t n) {
    std::ofstream(p).flush();
    fs::resize_file(p, n);
}

TEST(SftpTrasferimenti, ScaricaECaricaConAvanzamentoFinoAlTotale) {
    Aperto a;
    const auto dati = casuale(3 * 1024 * 1024 + 1234);
    scrivi_file(a.remota.percorso() / "grande.bin", dati);
    a.remota.possiedi(a.remota.percorso());
    const auto destinazione = a.locale / "copia.bin";
    scrivi_file(destinazione, "vecchio");
    const int chiamata = a.scarica(a.remota / "grande.bin", destinazione.string());
    EXPECT_EQ(a.pagina.risposta(chiamata)["ok"], destinazione.string());
    EXPECT_EQ(leggi_file(destinazione), dati);
    const auto& progressi = a.pagina.messaggi(a.prossimo_canale);
    ASSERT_FALSE(progressi.empty());
    EXPECT_EQ(progressi.back(), json({{"fatti", dati.size()}, {"totale", dati.size()}}));
    EXPECT_TRUE(Aperto::avanzi(a.locale.percorso()).empty());

    // Upload over an existing file keeps its mode; answer the count.
    const auto su = casuale(2 * 1024 * 1024 + 77);
    scrivi_file(a.locale / "su.bin", su);
    scrivi_file(a.remota.percorso() / "su.bin", "vecchio");
    fs::permissions(a.remota.percorso() / "su.bin", fs::perms(0640));
    a.remota.possiedi(a.remota.percorso() / "su.bin");
    EXPECT_EQ(a.pagina.risposta(a.carica(json::array({(a.locale / "su.bin").string()})))["ok"], 1);
    EXPECT_EQ(leggi_file(a.remota.percorso() / "su.bin"), su);
    EXPECT_EQ(fs::status(a.remota.percorso() / "su.bin").permissions(), fs::perms(0640));
    EXPECT_EQ(a.pagina.messaggi(a.prossimo_canale).back(), json({{"fatti", su.size()}, {"totale", su.size()}}));
    EXPECT_TRUE(Aperto::avanzi(a.remota.percorso()).empty());

    // A dismissed dialog: null for a download, 0 for an upload; an empty file goes through the sequential copy.
    EXPECT_EQ(a.pagina.risposta(a.scarica(a.remota / "su.bin", nullptr))["ok"], nullptr);
    EXPECT_EQ(a.pagina.risposta(a.carica(nullptr))["ok"], 0);
    scrivi_file(a.remota.percorso() / "vuoto", "");
    a.remota.possiedi(a.remota.percorso() / "vuoto");
    EXPECT_EQ(a.pagina.risposta(a.scarica(a.remota / "vuoto", (a.locale / "vuoto").string()))["ok"], (a.locale / "vuoto").string());
    EXPECT_TRUE(fs::exists(a.locale / "vuoto"));
    const auto manca = a.pagina.risposta(a.scarica(a.remota / "manca", (a.locale / "manca").string()));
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
        EXPECT_EQ(a.pagina.risposta(a.carica(json::array({(a.locale / nome).string()})))["ok"], 1);
        EXPECT_EQ(leggi_file(a.remota.percorso() / nome), dati);
        const auto& progressi = a.pagina.messaggi(a.prossimo_canale);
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
    ASSERT_TRUE(a.pagina.attendi([&] { return !a.pagina.messaggi(canale).empty(); }));
    EXPECT_EQ(a.pagina.ok("sftp_annulla", {{"trasferimento", 7}}), nullptr);
    EXPECT_EQ(a.pagina.risposta(giu)["err"], json({{"codice", "annullato"}}));
    EXPECT_EQ(leggi_file(destinazione), "vecchio");
    EXPECT_TRUE(Aperto::avanzi(a.locale.percorso()).empty());

    file_rado(a.locale / "enorme", 1ull << 30);
    scrivi_file(a.remota.percorso() / "enorme", "vecchio");
    a.remota.possiedi(a.remota.percorso() / "enorme");
    const int su = a.carica(json::array({(a.locale / "enorme").string()}), false, 8);
    const int canale_su = a.prossimo_canale;
    ASSERT_TRUE(a.pagina.attendi([&] { return !a.pagina.messaggi(canale_su).empty(); }));
    a.pagina.ok("sftp_annulla", {{"trasferimento", 8}});
    EXPECT_EQ(a.pagina.risposta(su)["err"], json({{"codice", "annullato"}}));
    EXPECT_EQ(leggi_file(a.remota.percorso() / "enorme"), "vecchio");
    EXPECT_TRUE(Aperto::avanzi(a.remota.percorso()).empty());
}

TEST(SftpTrasferimenti, ConnessioneTagliataDuranteIlCaricamentoLasciaIlVecchioIntero) {
    Aperto a;
    file_rado(a.locale / "enorme", 1ull << 30);
    scrivi_file(a.remota.percorso() / "enorme", "vecchio");
    a.remota.possiedi(a.remota.percorso());
    const int su = a.carica(json::array({(a.locale / "enorme").string()}));
    const int canale = a.prossimo_canale;
    ASSERT_TRUE(a.pagina.attendi([&] { return !a.pagina.messaggi(canale).empty(); }));
    a.pagina.ok("sftp_chiudi", {{"id", a.id}});
    const auto r = a.pagina.risposta(su);
    EXPECT_EQ(r["err"]["codice"], "connessione") << r.dump();
    EXPECT_EQ(leggi_file(a.remota.percorso() / "enorme"), "vecchio");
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
    EXPECT_EQ(a.pagina.risposta(a.carica(scelti, false, 5))["err"],
              json({{"codice", "collegamento"}, {"dettaglio", "l \u2192 " + (r / "vero").string()}}));
    EXPECT_FALSE(fs::exists(r / "altro"));
    EXPECT_EQ(a.pagina.risposta(a.carica(std::nullopt, true, 5))["ok"], 2);
    EXPECT_EQ(leggi_file(r / "vero"), "nuovo");
    EXPECT_TRUE(fs::is_symlink(r / "l"));
    EXPECT_EQ(leggi_file(r / "altro"), "altro");
    EXPECT_TRUE(Aperto::avanzi(r).empty());
    // The kept list is taken once; a cancelled one is gone.
    EXPECT_EQ(a.pagina.risposta(a.carica(std::nullopt, true, 5))["err"], json({{"codice", "modulo"}}));
}

TEST(SftpTrasferimenti, FileCheCresceDuranteIlDownloadNonESuccesso) {
    Aperto a;
    const auto sorgente = a.remota.percorso() / "cresce";
    // Large enough that the download takes many of the writer's turns, even on a loaded machine where a turn
    // can be tens of milliseconds late: a download finished between two appends would be a clean success.
    scrivi_file(sorgente, casuale(16 * 1024 * 1024));
    a.remota.possiedi(sorgente);
    std::atomic<bool> basta{false};
    std::thread scrittore([&] {
        std::ofstream f(sorgente, std::ios::binary | std::ios::app);
        while (!basta) {
            f << std::string(4096, 'x') << std::flush;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    const auto r = a.pagina.risposta(a.scarica(sorgente.string(), (a.locale / "cresce").string()));
    basta = true;
    scrittore.join();
    EXPECT_EQ(r["err"], json({{"codice", "connessione"}, {"dettaglio", "il file è cresciuto durante il download"}}))
        << r.dump();
    EXPECT_FALSE(fs::exists(a.locale / "cresce"));
    EXPECT_TRUE(Aperto::avanzi(a.locale.percorso()).empty());
}

TEST(SftpTrasferimenti, DueTrasferimentiSullaStessaDestinazioneNonSiPestano) {
    Aperto a;
    const auto uno = casuale(3 * 1024 * 1024), due = casuale(3 * 1024 * 1024 + 1);
    fs::create_directories(a.locale / "uno");
    fs::create_directories(a.locale / "due");
    scrivi_file(a.locale / "uno" / "f", uno);
    scrivi_file(a.locale / "due" / "f", due);
    scrivi_file(a.remota.percorso() / "f", "vecchio");
    a.remota.possiedi(a.remota.percorso());
    const int c1 = a.carica(json::array({(a.locale / "uno" / "f").string()}), false, 21);
    const int c2 = a.carica(json::array({(a.locale / "due" / "f").string()}), false, 22);
    EXPECT_EQ(a.pagina.risposta(c1)["ok"], 1);
    EXPECT_EQ(a.pagina.risposta(c2)["ok"], 1);
    const auto finale = leggi_file(a.remota.percorso() / "f");
    EXPECT_TRUE(finale == uno || finale == due);
    EXPECT_TRUE(Aperto::avanzi(a.remota.percorso()).empty());

    // Two downloads of different files into one local target.
    scrivi_file(a.remota.percorso() / "g1", uno);
    scrivi_file(a.remota.percorso() / "g2", due);
    a.remota.possiedi(a.remota.percorso());
    const auto destinazione = (a.locale / "g").string();
    const int d1 = a.scarica(a.remota / "g1", destinazione, 23);
    const int d2 = a.scarica(a.remota / "g2", destinazione, 24);
    EXPECT_EQ(a.pagina.risposta(d1)["ok"], destinazione);
    EXPECT_EQ(a.pagina.risposta(d2)["ok"], destinazione);
    const auto scaricato = leggi_file(destinazione);
    EXPECT_TRUE(scaricato == uno || scaricato == due);
    EXPECT_TRUE(Aperto::avanzi(a.locale.percorso()).empty());
}

TEST(SftpTrasferimenti, NomeNonTestoRiferitoNonSaltato) {
    Aperto a;
    const fs::path strano = a.locale / std::string("x\xff");
    scrivi_file(strano, "x");
    const auto s = strano.string();
    scrivi_file(a.locale / "buono", "x");
    const json byte(std::vector<std::uint8_t>(s.begin(), s.end()));
    const auto r = a.pagina.risposta(a.carica(json::array({(a.locale / "buono").string(), byte})));
    EXPECT_EQ(r["err"]["codice"], "file") << r.dump();
    EXPECT_FALSE(fs::exists(a.remota.percorso() / "buono"));  // reported before anything is uploaded
}

TEST(SftpTrasferimenti, SenzaPosixRenameIPassiDelBackup) {
    // sshd runs our few lines of Perl in front of sftp-server: they drop posix-rename from the VERSION reply.
    Aperto a({.sottosistema_sftp = TESSIVAR_SFTP_SENZA_POSIX});
    scrivi_file(a.remota.percorso() / "f", "vecchio");
    a.remota.possiedi(a.remota.percorso());
    scrivi_file(a.locale / "f", "nuovo contenuto");
    EXPECT_EQ(a.pagina.risposta(a.carica(json::array({(a.locale / "f").string()})))["ok"], 1);
    EXPECT_EQ(leggi_file(a.remota.percorso() / "f"), "nuovo contenuto");
    EXPECT_TRUE(Aperto::avanzi(a.remota.percorso()).empty());
}

}  // namespace
}  // namespace tessivar::nucleo::prova
