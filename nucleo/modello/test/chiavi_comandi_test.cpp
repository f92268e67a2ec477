// The key commands through the headless driver, with the archive's key in a real gnome-keyring, and the record
// routine alone for the archive-changed notifier.
#include "motori/runtime/attese.hpp"
#include "motori/ssh/chiavi.hpp"
#include "motori/ssh/chiavi_filo.hpp"
#include "motori/ssh/openssh_chiave.hpp"
#include "motori/ssh/test/chiavi_prova.hpp"
#include "nucleo/modello/archivio.hpp"
#include "nucleo/modello/chiavi.hpp"
#include "nucleo/portachiavi/portachiavi.hpp"
#include "nucleo/test/driver.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tessivar::nucleo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using prova::DriverDati;

std::string leggi(const fs::path& f) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ChiaviComandi : public ::testing::Test {
protected:
    void SetUp() override {
        prova::segreti_privati();
        ASSERT_TRUE(p.cancella_segreto(voce_chiave_archivio));
    }
    // The key records as the archive file holds them.
    std::vector<RecordChiaro> chiavi_su_disco() {
        auto r = apri_archivio(DriverDati::archivio(casa.percorso()), p);
        if (!r) {
            ADD_FAILURE() << r.errore().messaggio();
            return {};
        }
        std::vector<RecordChiaro> chiavi;
        for (auto& record : r.valore().contenuto.record)
            if (record.tipo == "key") chiavi.push_back(record);
        return chiavi;
    }
    // A key file made by ssh-keygen.
    std::string chiave_keygen(const std::vector<std::string>& tipo, const std::string& passphrase = "") {
        const auto file = casa / ("id" + std::to_string(++prossimo_));
        std::vector<std::string> argomenti = {"ssh-keygen", "-q", "-N", passphrase, "-f", file.string()};
        argomenti.insert(argomenti.begin() + 2, tipo.begin(), tipo.end());
        prove::esegui(argomenti);
        return leggi(file);
    }
    // ssh-keygen's public line of a stored private text.
    std::string pubblica_keygen(const std::string& privata) {
        const auto file = casa / "salvata";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << privata;
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
        auto riga = prove::esegui({"ssh-keygen", "-y", "-P", "", "-f", file.string()});
        while (!riga.empty() && riga.back() == '\n') riga.pop_back();
        return riga;
    }

    prove::CartellaTemporanea casa;
    PortachiaviSistema p;
    int prossimo_ = 0;
};

json codice(const char* c) { return json{{"codice", c}}; }

// The import is a synchronous command: even a key file that takes the longest allowed to decode answers before the
// commands sent after it, and its cost stays bounded.
TEST_F(ChiaviComandi, LImportazioneRispondePrimaDeiComandiSeguenti) {
    DriverDati d(casa.percorso());
    const auto lenta = ssh::prova::con_giri_bcrypt(chiave_keygen({"-t", "ed25519", "-a", "16"}, "parola"),
                                                   ssh::giri_bcrypt_massimi);
    const int importa = d.invia("chiave_importa", {{"nome", "lenta"}, {"testo", lenta}, {"passphrase", "parola"}});
    const int elenco = d.invia("elenco");
    const auto prima = d.risposta();
    EXPECT_EQ(prima["id"], importa) << prima.dump();
    EXPECT_TRUE(prima.contains("err")) << "the rewritten rounds no longer open the key: " << prima.dump();
    const auto seconda = d.risposta();
    EXPECT_EQ(seconda["id"], elenco) << seconda.dump();
}

TEST_F(ChiaviComandi, GeneraUnaChiaveEd25519ColNomePulito) {
    DriverDati d(casa.percorso());
    const auto id = d.ok("chiave_genera", {{"nome", "  Lavoro  "}});
    ASSERT_TRUE(id.is_string());
    EXPECT_EQ(id.get<std::string>().size(), 36u);
    const auto vista = d.ok("elenco")["chiavi"];
    ASSERT_EQ(vista.size(), 1u);
    EXPECT_EQ(vista[0]["name"], "Lavoro");
    EXPECT_FALSE(vista[0].contains("privateKeyPem"));
    d.chiudi();

    const auto chiavi = chiavi_su_disco();
    ASSERT_EQ(chiavi.size(), 1u);
    const json& dati = chiavi[0].dati;
    EXPECT_EQ(chiavi[0].id, id);
    EXPECT_EQ(dati["id"], id);
    EXPECT_EQ(dati["name"], "Lavoro");
    EXPECT_EQ(dati["keyType"], "ed25519");
    EXPECT_EQ(dati["group"], "General");
    EXPECT_EQ(dati["createdAt"], dati["updatedAt"]);
    const auto pubblica = dati["publicKeyOpenSSH"].get<std::string>();
    EXPECT_TRUE(pubblica.starts_with("ssh-ed25519 ") && pubblica.ends_with(" tessivar")) << pubblica;
    const auto privata = dati["privateKeyPem"].get<std::string>();
    EXPECT_TRUE(privata.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
    EXPECT_EQ(pubblica_keygen(privata), pubblica);
}

TEST_F(ChiaviComandi, UnNomeRifiutatoNonConservaNulla) {
    DriverDati d(casa.percorso());
    for (const std::string& nome : {std::string(129, 'x'), std::string("con\ttab"), std::string(" \u3000 ")}) {
        EXPECT_EQ(d.err("chiave_genera", {{"nome", nome}}), codice("modulo"));
        EXPECT_EQ(d.err("chiave_importa", {{"nome", nome}, {"testo", chiave_keygen({"-t", "ed25519"})}}), codice("modulo"));
    }
    EXPECT_EQ(d.ok("chiave_genera", {{"nome", std::string(128, 'x')}}).get<std::string>().size(), 36u);
    EXPECT_EQ(d.ok("elenco")["chiavi"].size(), 1u);
}

TEST_F(ChiaviComandi, UnaChiaveCifrataChiedeLaPassphraseESiConservaInChiaro) {
    DriverDati d(casa.percorso());
    const std::string testo = chiave_keygen({"-t", "ed25519"}, "frase segreta");
    // Absent, null and empty all count as no passphrase.
    for (const auto& senza : {std::optional<json>{}, std::optional(json(nullptr)), std::optional(json(""))}) {
        json args = {{"nome", "protetta"}, {"testo", testo}};
        if (senza) args["passphrase"] = *senza;
        const auto errore = d.err("chiave_importa", args);
        EXPECT_EQ(errore["codice"], "chiave");
        const auto dettaglio = errore["dettaglio"].get<std::string>();
        EXPECT_TRUE(dettaglio.starts_with("chiave privata: ")) << dettaglio;
        EXPECT_NE(dettaglio.find("encrypted"), std::string::npos) << dettaglio;
    }
    EXPECT_EQ(d.err("chiave_importa", {{"nome", "protetta"}, {"testo", testo}, {"passphrase", "sbagliata"}})["codice"],
              "chiave");
    const auto id = d.ok("chiave_importa", {{"nome", "protetta"}, {"testo", testo}, {"passphrase", "frase segreta"}});
    d.chiudi();
    const auto chiavi = chiavi_su_disco();
    ASSERT_EQ(chiavi.size(), 1u);
    EXPECT_EQ(chiavi[0].id, id);
    // ssh-keygen reads it with an empty passphrase: it is stored without encryption.
    EXPECT_EQ(pubblica_keygen(chiavi[0].dati["privateKeyPem"]), chiavi[0].dati["publicKeyOpenSSH"]);
}

TEST_F(ChiaviComandi, TipoDelleChiaviRsaEErroriDiDecodifica) {
    DriverDati d(casa.percorso());
    d.ok("chiave_importa", {{"nome", "r2"}, {"testo", chiave_keygen({"-t", "rsa", "-b", "2048"})}});
    d.ok("chiave_importa", {{"nome", "r3"}, {"testo", chiave_keygen({"-t", "rsa", "-b", "3072"})}});
    d.ok("chiave_importa", {{"nome", "ec"}, {"testo", chiave_keygen({"-t", "ecdsa"})}});
    std::map<std::string, std::string> tipi;
    const json elenco = d.ok("elenco");
    for (const auto& k : elenco["chiavi"]) tipi[k["name"]] = k["keyType"];
    EXPECT_EQ(tipi, (std::map<std::string, std::string>{{"r2", "rsa2048"}, {"r3", "rsa4096"}, {"ec", "ed25519"}}));
    // The key is decoded before the name is checked.
    EXPECT_EQ(d.err("chiave_importa", {{"nome", " "}, {"testo", "non una chiave"}})["codice"], "chiave");
    // A security-key file: the handle of a token, not a key.
    ssh::FiloSegreto pubblica, campi;
    const std::vector<std::uint8_t> pk(32, 0x42), maniglia(48, 0x17);
    pubblica.stringa("sk-ssh-ed25519@openssh.com"), pubblica.stringa(pk), pubblica.stringa("ssh:");
    campi.stringa(pk), campi.stringa("ssh:"), campi.u8(1), campi.stringa(maniglia), campi.stringa("");
    const Segreto sk = ssh::scrivi_openssh(
        {"sk-ssh-ed25519@openssh.com", {pubblica.dati().begin(), pubblica.dati().end()}, campi.prendi(), ""});
    EXPECT_EQ(d.err("chiave_importa", {{"nome", "sk"}, {"testo", std::string(sk.testo())}}),
              (json{{"codice", "chiave"}, {"dettaglio", "chiave privata: " + std::string(ssh::testo_fido2)}}));
    EXPECT_EQ(d.ok("elenco")["chiavi"].size(), 3u);
}

TEST_F(ChiaviComandi, UnaChiaveNominataDaUnaMacchinaNonSiCancella) {
    DriverDati d(casa.percorso());
    const auto id = d.ok("chiave_genera", {{"nome", "usata"}});
    const json macchina = {{"name", "srv"},      {"host", "10.0.0.5"},  {"port", 22},
                           {"username", "root"}, {"authMethod", "password"}, {"sshKeyId", id}};
    const auto macchina_id = d.ok("macchina_salva", {{"m", macchina}});
    EXPECT_EQ(d.err("chiave_cancella", {{"id", id}}), codice("chiave_in_uso"));
    EXPECT_EQ(d.ok("elenco")["chiavi"].size(), 1u);
    EXPECT_EQ(d.ok("chiave_cancella", {{"id", "nessuna"}}), nullptr);
    d.ok("macchina_cancella", {{"id", macchina_id}});
    EXPECT_EQ(d.ok("chiave_cancella", {{"id", id}}), nullptr);
    EXPECT_EQ(d.ok("elenco")["chiavi"].size(), 0u);
    d.chiudi();
    EXPECT_TRUE(chiavi_su_disco().empty());
}

TEST_F(ChiaviComandi, SenzaArchivioOgniComandoRispondeArchivio) {
    {
        DriverDati d(casa.percorso());
        d.ok("benvenuto_visto");
        d.chiudi();
    }
    std::ofstream(DriverDati::archivio(casa.percorso()), std::ios::binary | std::ios::trunc) << "rotto";
    DriverDati d(casa.percorso());
    EXPECT_EQ(d.err("chiave_genera", {{"nome", "k"}}), codice("archivio"));
    EXPECT_EQ(d.err("chiave_importa", {{"nome", " "}, {"testo", "non una chiave"}, {"passphrase", "x"}}), codice("archivio"));
    EXPECT_EQ(d.err("chiave_cancella", {{"id", "k"}}), codice("archivio"));
}

// The notifier is woken after a stored key, and not after a refused name.
TEST(SalvaChiave, SvegliaIlNotificatoreSoloDopoUnaScrittura) {
    prove::CartellaTemporanea cartella;
    ArchivioCondiviso archivio(Archivio{cartella / "archivio.bin", {}, Segreto(32)});
    runtime::Notifica avviso;
    boost::asio::io_context io;
    bool svegliato = false;
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
        co_await avviso.attendi();
        svegliato = true;
    }, [](std::exception_ptr) {});
    const auto info = *ssh::genera_chiave(std::vector<std::uint8_t>(32, 1), "tessivar");
    EXPECT_EQ(salva_chiave(archivio, avviso, "\t", info).errore(), nuovo_errore("modulo"));
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(svegliato);
    EXPECT_FALSE(std::filesystem::exists(cartella / "archivio.bin"));
    EXPECT_TRUE(salva_chiave(archivio, avviso, "ok", info));
    while (!svegliato && io.run_one_for(std::chrono::seconds(60)) > 0) {
    }
    EXPECT_TRUE(svegliato);
    EXPECT_TRUE(std::filesystem::exists(cartella / "archivio.bin"));
}

}  // namespace
}  // namespace tessivar::nucleo
