// The data commands through the headless driver, with the archive's key in a real gnome-keyring.
#include "nucleo/modello/archivio.hpp"
#include "nucleo/portachiavi/portachiavi.hpp"
#include "nucleo/test/driver.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>

namespace tessivar::nucleo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using prova::DriverDati;

class DatiTest : public ::testing::Test {
protected:
    void SetUp() override {
        prova::segreti_privati();
        ASSERT_TRUE(p.cancella_segreto(voce_chiave_archivio));
    }

    // Writes an archive with the given content under a key stored as "archivio-locale".
    void prepara_archivio(Contenuto contenuto) {
        Archivio a{DriverDati::archivio(casa.percorso()), std::move(contenuto), Segreto(32)};
        randombytes_buf(a.chiave.data(), 32);
        ASSERT_TRUE(p.scrivi_segreto(voce_chiave_archivio, a.chiave.byte()));
        ASSERT_TRUE(salva_archivio(a));
    }
    Contenuto contenuto_su_disco() {
        auto r = apri_archivio(DriverDati::archivio(casa.percorso()), p);
        if (!r) {
            ADD_FAILURE() << r.errore().messaggio();
            return {};
        }
        return r.valore().contenuto;
    }

    prove::CartellaTemporanea casa;
    PortachiaviSistema p;
};

json codice(const char* c) { return json{{"codice", c}}; }

json macchina(json extra = json::object()) {
    json m = {{"name", "srv"}, {"host", "10.0.0.5"}, {"port", 22}, {"username", "root"}, {"authMethod", "password"}};
    m.update(extra);
    return m;
}

// ---- start-up errors and the reset ----

TEST_F(DatiTest, ArchivioIlleggibilePoiAzzera) {
    {
        DriverDati d(casa.percorso());
        d.ok("benvenuto_visto");
        d.chiudi();
    }
    auto vecchia = p.leggi_segreto(voce_chiave_archivio);
    ASSERT_TRUE(vecchia && *vecchia);
    std::ofstream(DriverDati::archivio(casa.percorso()), std::ios::binary | std::ios::trunc) << "rotto";

    DriverDati d(casa.percorso());
    auto avvio = d.ok("avvio");
    EXPECT_EQ(avvio["errore"], "illeggibile:archivio locale illeggibile");
    EXPECT_EQ(avvio["benvenuto"], true);
    EXPECT_EQ(d.err("elenco"), codice("archivio"));
    EXPECT_EQ(d.err("benvenuto_visto"), codice("archivio"));
    EXPECT_EQ(d.err("preferenza", {{"chiave", "x"}, {"valore", "y"}}), codice("modulo"));

    EXPECT_EQ(d.ok("archivio_azzera"), nullptr);
    std::string accantonato;
    for (const auto& f : fs::directory_iterator(DriverDati::archivio(casa.percorso()).parent_path()))
        if (f.path().filename() != "archivio.bin") accantonato = f.path().filename().string();
    ASSERT_EQ(accantonato.rfind("archivio.illeggibile-", 0), 0u) << accantonato;
    const std::string ms = accantonato.substr(std::string("archivio.illeggibile-").size());
    auto copia = p.leggi_segreto(std::string(voce_chiave_archivio) + "-illeggibile-" + ms);
    ASSERT_TRUE(copia && *copia);
    EXPECT_TRUE(**copia == **vecchia);
    auto nuova = p.leggi_segreto(voce_chiave_archivio);
    ASSERT_TRUE(nuova && *nuova);
    EXPECT_FALSE(**nuova == **vecchia);

    avvio = d.ok("avvio");
    EXPECT_EQ(avvio["errore"], nullptr);
    EXPECT_EQ(avvio["benvenuto"], false);
    auto elenco = d.ok("elenco");
    for (const char* k : {"macchine", "chiavi", "snippet", "locali", "hostNoti", "gruppi"}) EXPECT_EQ(elenco[k], json::array()) << k;
    EXPECT_EQ(elenco["tema"], nullptr);
    EXPECT_EQ(elenco["accento"], nullptr);
    d.ok("benvenuto_visto");
    EXPECT_TRUE(contenuto_su_disco().benvenuto);
    EXPECT_EQ(d.chiudi(), 0);
}

TEST_F(DatiTest, AzzeraSenzaFileNeChiave) {
    DriverDati d(casa.percorso());
    EXPECT_EQ(d.ok("archivio_azzera"), nullptr);
    EXPECT_EQ(d.ok("macchina_salva", {{"m", macchina()}}).get<std::string>().size(), 36u);
    EXPECT_EQ(contenuto_su_disco().record.size(), 2u);
    EXPECT_EQ(d.chiudi(), 0);
}

// After the reset the services built before it cannot write the old file again under the old key.
TEST_F(DatiTest, AzzeraConServiziAttiviNonRiscriveIlVecchio) {
    DriverDati d(casa.percorso());
    d.ok("macchina_salva", {{"m", macchina()}});
    d.ok("archivio_azzera");
    d.ok("snippet_salva", {{"m", {{"name", "n"}, {"command", "ls"}}}});
    d.chiudi();
    const auto c = contenuto_su_disco();
    ASSERT_EQ(c.record.size(), 1u);
    EXPECT_EQ(c.record[0].tipo, "snippet");
}

TEST_F(DatiTest, PortachiaviCheRifiuta) {
    DriverDati d(casa.percorso(), {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (casa / "nessun-bus").string()}});
    auto errore = d.ok("avvio")["errore"].get<std::string>();
    EXPECT_EQ(errore.rfind("portachiavi:", 0), 0u) << errore;
    EXPECT_NE(errore.rfind("portachiavi: ", 0), 0u) << errore;
    EXPECT_GT(errore.size(), std::string("portachiavi:").size());
    EXPECT_EQ(d.err("elenco"), codice("archivio"));
    EXPECT_EQ(d.chiudi(), 0);
}

TEST_F(DatiTest, ErroreDiDisco) {
    const auto percorso = DriverDati::archivio(casa.percorso());
    fs::create_directories(percorso.parent_path());
    fs::create_symlink("archivio.bin", percorso);
    ASSERT_TRUE(p.scrivi_segreto(voce_chiave_archivio, std::vector<std::uint8_t>(32, 7)));
    DriverDati d(casa.percorso());
    EXPECT_EQ(d.ok("avvio")["errore"], "archivio:disco: Too many levels of symbolic links");
    EXPECT_EQ(d.chiudi(), 0);
}

// ---- machines ----

TEST_F(DatiTest, ValidazioneMacchine) {
    DriverDati d(casa.percorso());
    const std::string a128(128, 'a');
    std::string e128;
    for (int i = 0; i < 128; ++i) e128 += "é";
    struct Caso {
        const char* nome;
        json extra;
        bool accettato;
    };
    const Caso casi[] = {
        {"128 characters", {{"name", a128}}, true},
        {"128 characters and a leading space", {{"name", " " + a128}}, false},
        {"128 two-byte letters", {{"name", e128}}, true},
        {"129 two-byte letters", {{"name", e128 + "é"}}, false},
        {"blank name", {{"name", " \u3000 "}}, false},
        {"tab at the end of the name", {{"name", "srv\t"}}, false},
        {"line feed in the host", {{"host", "a\nb"}}, false},
        {"C1 control in the user", {{"username", "ro\u0085ot"}}, false},
        {"host of 255", {{"host", std::string(255, 'h')}}, true},
        {"host of 256", {{"host", std::string(256, 'h')}}, false},
        {"port 0", {{"port", 0}}, false},
        {"Password", {{"authMethod", "Password"}}, false},
        {"privateKey", {{"authMethod", "privateKey"}}, true},
        {"none", {{"authMethod", "none"}}, true},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.nome);
        auto r = d.chiama("macchina_salva", {{"m", macchina(c.extra)}});
        if (c.accettato)
            EXPECT_TRUE(r.contains("ok")) << r.dump();
        else
            EXPECT_EQ(r["err"], codice("modulo"));
    }
    EXPECT_EQ(d.ok("elenco")["macchine"].size(), 5u);
    EXPECT_EQ(d.chiudi(), 0);
}

TEST_F(DatiTest, LettoreDelModuloMacchina) {
    DriverDati d(casa.percorso());
    const std::string prefisso = "invalid args `m` for command `macchina_salva`: ";
    struct Caso {
        json m;
        std::string motivo;
    };
    json senza_nome_host = macchina();
    senza_nome_host.erase("name");
    senza_nome_host.erase("host");
    json host_numero = macchina({{"host", 5}});
    host_numero.erase("name");
    const Caso casi[] = {
        {macchina({{"port", 65536}}), "invalid value: integer `65536`, expected u16"},
        {macchina({{"port", -1}}), "invalid value: integer `-1`, expected u16"},
        {macchina({{"port", 22.5}}), "invalid type: floating point `22.5`, expected u16"},
        {macchina({{"port", 22.0}}), "invalid type: floating point `22.0`, expected u16"},
        {macchina({{"fallbackHosts", nullptr}}), "invalid type: null, expected a sequence"},
        {macchina({{"fallbackHosts", {"a", 1}}}), "invalid type: integer `1`, expected a string"},
        {macchina({{"password", 3}}), "invalid type: integer `3`, expected a string"},
        {senza_nome_host, "missing field `name`"},
        {host_numero, "invalid type: integer `5`, expected a string"},
        {"srv", "invalid type: string \"srv\", expected struct ModuloMacchina"},
        {json::array({nullptr, "n"}), "invalid length 2, expected struct ModuloMacchina with 11 elements"},
    };
    for (const auto& c : casi) EXPECT_EQ(d.err("macchina_salva", {{"m", c.m}}), prefisso + c.motivo) << c.m.dump();
    EXPECT_EQ(d.err("macchina_salva"), "command macchina_salva missing required key m");
    // Port 0 reads (the command refuses it); unknown keys are not examined; absent and null are the same.
    EXPECT_EQ(d.err("macchina_salva", {{"m", macchina({{"port", 0}})}}), codice("modulo"));
    d.ok("macchina_salva", {{"m", macchina({{"colorHex", 5}, {"iconName", {1}}, {"password", nullptr}})}});
    // The array form: a trailing field may be left out only when it has a default.
    d.ok("macchina_salva", {{"m", json::array({nullptr, "n", "h", 22, "u", "none", nullptr, nullptr, nullptr, json::array(), nullptr})}});
    EXPECT_EQ(d.err("macchina_salva", {{"m", json::array({nullptr, "n", "h", 22, "u", "none", nullptr, nullptr, nullptr, json::array()})}}),
              prefisso + "invalid length 10, expected struct ModuloMacchina with 11 elements");
    EXPECT_EQ(d.chiudi(), 0);
}

TEST_F(DatiTest, CampiDellaMacchina) {
    DriverDati d(casa.percorso());
    const std::string id = d.ok("macchina_salva", {{"m", macchina({{"name", "  srv  "}, {"password", " pw "},
                                                                    {"group", "  Lavoro  "},
                                                                    {"fallbackHosts", {"a", "", " b ", std::string(256, 'x')}}})}});
    auto c = contenuto_su_disco();
    ASSERT_EQ(c.record.size(), 2u);
    EXPECT_EQ(c.record[0].tipo, "groups");
    EXPECT_EQ(c.record[0].aggiornato_ms, 0);
    EXPECT_EQ(c.record[0].dati, (json{{"groups", {{{"colorHex", nullptr}, {"name", "General"}}, {{"colorHex", nullptr}, {"name", "Lavoro"}}}}}));
    const json dati = c.record[1].dati;
    EXPECT_EQ(dati["name"], "srv");
    EXPECT_EQ(dati["password"], " pw ");
    EXPECT_EQ(dati["group"], "Lavoro");
    EXPECT_EQ(dati["fallbackHosts"], json({"a", " b "}));
    EXPECT_EQ(dati["id"], id);
    for (const char* k : {"privateKey", "passphrase", "sshKeyId", "lastConnectedAt", "iconName", "colorHex", "lastGoodHost",
                          "jumpHostProfileId"})
        EXPECT_EQ(dati[k], nullptr) << k;
    EXPECT_EQ(dati["mainHostFirst"], true);
    EXPECT_EQ(dati["serverNotifications"], true);
    EXPECT_EQ(dati["portForwardings"], json::array());
    EXPECT_EQ(dati["createdAt"].get<std::string>().size(), 24u);

    // Absent or null keeps the password, the empty text clears it; the own id as jump host gives null; a group
    // with U+FEFF around it is the same group; LAVORO finds Lavoro and leaves the groups record alone.
    d.ok("macchina_salva", {{"m", macchina({{"id", id}, {"sshKeyId", "k"}, {"jumpHostProfileId", id}, {"group", "\uFEFFLAVORO"}})}});
    c = contenuto_su_disco();
    EXPECT_EQ(c.record[1].dati["password"], " pw ");
    EXPECT_EQ(c.record[1].dati["sshKeyId"], "k");
    EXPECT_EQ(c.record[1].dati["jumpHostProfileId"], nullptr);
    EXPECT_EQ(c.record[1].dati["group"], "LAVORO");
    EXPECT_EQ(c.record[0].dati["groups"].size(), 2u);
    EXPECT_EQ(c.record[1].dati["createdAt"], dati["createdAt"]);
    d.ok("macchina_salva", {{"m", macchina({{"id", id}, {"password", ""}, {"group", std::string(65, 'g')}})}});
    c = contenuto_su_disco();
    EXPECT_EQ(c.record[1].dati["password"], nullptr);
    EXPECT_EQ(c.record[1].dati["sshKeyId"], nullptr);
    EXPECT_EQ(c.record[1].dati["group"], "General");
    d.ok("macchina_salva", {{"m", macchina({{"group", "\uFEFF"}})}});
    EXPECT_EQ(contenuto_su_disco().record.back().dati["group"], "General");

    // A form id that matches nothing makes a record with exactly that id; deleting an unknown id still saves.
    EXPECT_EQ(d.ok("macchina_salva", {{"m", macchina({{"id", "mio"}})}}), "mio");
    EXPECT_EQ(d.ok("macchina_cancella", {{"id", "mio"}}), nullptr);
    EXPECT_EQ(d.ok("macchina_cancella", {{"id", "nessuno"}}), nullptr);
    EXPECT_EQ(contenuto_su_disco().record.size(), 3u);
    EXPECT_EQ(d.chiudi(), 0);
}

// ---- snippets and settings ----

TEST_F(DatiTest, SnippetEPreferenze) {
    DriverDati d(casa.percorso());
    std::string tre_byte;
    for (int i = 0; i < 40000; ++i) tre_byte += "€";
    struct Caso {
        const char* nome;
        json m;
        bool accettato;
    };
    const Caso casi[] = {
        {"65,536 bytes", {{"name", "a"}, {"command", std::string(65536, 'c')}}, true},
        {"65,537 bytes", {{"name", "a"}, {"command", std::string(65537, 'c')}}, false},
        {"40,000 three-byte characters", {{"name", "a"}, {"command", tre_byte}}, false},
        {"only blanks", {{"name", "a"}, {"command", " \n \n "}}, false},
        {"tab in the name", {{"name", "a\tb"}, {"command", "ls"}}, false},
        {"129 characters", {{"name", std::string(129, 'n')}, {"command", "ls"}}, false},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.nome);
        auto r = d.chiama("snippet_salva", {{"m", c.m}});
        if (c.accettato)
            EXPECT_TRUE(r.contains("ok"));
        else
            EXPECT_EQ(r["err"], codice("modulo"));
    }
    const std::string id = d.ok("snippet_salva", {{"m", {{"name", " x "}, {"command", " ls\n-l "}, {"group", " G "}}}});
    auto s = contenuto_su_disco().record.back();
    EXPECT_EQ(s.dati["name"], "x");
    EXPECT_EQ(s.dati["command"], " ls\n-l ");
    EXPECT_EQ(s.dati["group"], " G ");
    EXPECT_EQ(s.dati["defaults"], json::object());
    d.ok("snippet_salva", {{"m", {{"id", id}, {"name", "x"}, {"command", "ls"}, {"group", std::string(65, 'g')}}}});
    EXPECT_EQ(contenuto_su_disco().record.back().dati["group"], " G ");
    d.ok("snippet_cancella", {{"id", id}});

    std::string diciassette;
    for (int i = 0; i < 17; ++i) diciassette += "é";
    EXPECT_EQ(d.err("preferenza", {{"chiave", "app.thememode"}, {"valore", "dark"}}), codice("modulo"));
    EXPECT_EQ(d.err("preferenza", {{"chiave", "app.accento"}, {"valore", diciassette}}), codice("modulo"));
    d.ok("preferenza", {{"chiave", "app.accento"}, {"valore", std::string(32, 'v')}});
    d.ok("preferenza", {{"chiave", "app.themeMode"}, {"valore", "light"}});
    d.ok("preferenza", {{"chiave", "app.themeMode"}, {"valore", ""}});
    auto elenco = d.ok("elenco");
    EXPECT_EQ(elenco["tema"], "");
    EXPECT_EQ(elenco["accento"], std::string(32, 'v'));
    EXPECT_EQ(elenco["snippet"].size(), 1u);
    int impostazioni = 0;
    for (const auto& r : contenuto_su_disco().record) impostazioni += r.tipo == "setting";
    EXPECT_EQ(impostazioni, 2);
    EXPECT_EQ(d.chiudi(), 0);
}

// ---- Telnet and serial entries ----

TEST_F(DatiTest, ConnessioniLocali) {
    DriverDati d(casa.percorso());
    const json telnet = {{"protocollo", "telnet"}, {"name", "t"}, {"host", "h"}, {"port", 23}};
    const json seriale = {{"protocollo", "seriale"}, {"name", "s"}, {"percorso", "/dev/ttyUSB0"}, {"velocita", 9600},
                          {"dati", 8}, {"parita", "nessuna"}, {"stop", 1}, {"flusso", "nessuno"}};
    auto con = [](json m, json extra) {
        m.update(extra);
        return m;
    };
    std::string e128;
    for (int i = 0; i < 128; ++i) e128 += "é";
    struct Caso {
        json m;
        json errore;  // null: accepted
    };
    const json modulo = {{"codice", "modulo"}};
    const Caso casi[] = {
        {"telnet", modulo},
        {con(telnet, {{"protocollo", "Telnet"}}), modulo},
        {con(telnet, {{"protocollo", "ssh"}}), modulo},
        {con(telnet, {{"name", std::string(256, 'n')}}), modulo},
        {con(telnet, {{"name", e128}}), modulo},
        {con(telnet, {{"port", "23"}}), modulo},
        {con(telnet, {{"port", 0}}), modulo},
        {con(telnet, {{"port", 65536}}), modulo},
        {con(telnet, {{"port", 23.0}}), modulo},
        {con(seriale, {{"parita", "even"}}), modulo},
        {con(seriale, {{"dati", 9}}), modulo},
        // The engine's text is the detail, and the error has nothing beside it.
        {con(seriale, {{"velocita", 49}}),
         {{"codice", "seriale"},
          {"dettaglio", "configurazione seriale non valida: velocità 49 fuori da 50\u201312000000"}}},
        {con(seriale, {{"velocita", 12000001}}),
         {{"codice", "seriale"},
          {"dettaglio", "configurazione seriale non valida: velocità 12000001 fuori da 50\u201312000000"}}},
        {con(seriale, {{"dati", 5}, {"stop", 2}}),
         {{"codice", "seriale"},
          {"dettaglio", "configurazione seriale non valida: 5 bit di dati con 2 bit di stop non è supportato"}}},
        {con(telnet, {{"name", "  spazi  "}}), nullptr},
    };
    for (const auto& c : casi) {
        auto r = d.chiama("locale_salva", {{"m", c.m}});
        if (c.errore.is_null())
            EXPECT_TRUE(r.contains("ok")) << c.m.dump();
        else
            EXPECT_EQ(r["err"], c.errore) << c.m.dump();
    }
    const std::string id = d.ok("locale_salva", {{"m", con(telnet, {{"id", "  id1  "}})}});
    EXPECT_EQ(id, "id1");
    EXPECT_EQ(d.ok("locale_salva", {{"m", con(telnet, {{"id", std::string(300, 'i')}})}}).get<std::string>().size(), 36u);
    d.ok("locale_salva", {{"m", con(seriale, {{"id", "id1"}, {"host", "via"}})}});
    auto locali = contenuto_su_disco().solo_qui;
    ASSERT_EQ(locali.size(), 3u);
    EXPECT_EQ(locali[0]["name"], "spazi");
    EXPECT_EQ(locali[1], (json{{"id", "id1"}, {"protocollo", "seriale"}, {"name", "s"}, {"percorso", "/dev/ttyUSB0"},
                               {"velocita", 9600}, {"dati", 8}, {"parita", "nessuna"}, {"stop", 1}, {"flusso", "nessuno"}}));
    EXPECT_TRUE(contenuto_su_disco().record.empty());
    d.ok("locale_cancella", {{"id", " id1"}});
    EXPECT_EQ(contenuto_su_disco().solo_qui.size(), 3u);
    d.ok("locale_cancella", {{"id", "id1"}});
    EXPECT_EQ(contenuto_su_disco().solo_qui.size(), 2u);
    EXPECT_EQ(d.chiudi(), 0);
}

// ---- the list, known hosts, other account's data ----

TEST_F(DatiTest, ElencoSenzaSegretiEOrdinato) {
    Contenuto c;
    auto profilo = [](std::string nome, json extra = json::object()) {
        json d = {{"name", std::move(nome)}, {"password", "pw-segreta"}, {"privateKey", "-----BEGIN chiave-segreta"},
                  {"passphrase", "frase-segreta"}};
        d.update(extra);
        return d;
    };
    c.record = {
        {"profile", "1", 1, profilo("beta")},
        {"profile", "2", 1, profilo("Alpha", {{"password", ""}, {"privateKey", nullptr}, {"passphrase", 5}})},
        {"profile", "3", 1, profilo("alpha")},
        {"profile", "4", 1, json{{"host", "senza nome"}}},
        {"profile", "5", 1, "non un oggetto"},
        {"key", "k", 1, {{"name", "k"}, {"privateKeyPem", "pem-segreto"}, {"publicKeyOpenSSH", "ssh-ed25519 AAAA"}, {"keyType", "ed25519"}}},
        {"snippet", "s1", 1, {{"name", "ασ"}}},
        {"snippet", "s2", 1, {{"name", "ΑΣ"}}},
        {"snippet", "s3", 1, {{"name", "İ"}}},
        {"snippet", "s4", 1, {{"name", "i~"}}},
        {"knownHost", "z", 1, {{"host", "z"}}},
        {"knownHost", "a", 1, {{"host", "a"}}},
        {"groups", "all", 0, {{"altro", 1}}},
        {"setting", "app.themeMode", 1, {{"app.themeMode", 3}}},
    };
    prepara_archivio(c);
    DriverDati d(casa.percorso());
    auto elenco = d.ok("elenco");
    const std::string testo = elenco.dump();
    for (const char* segreto : {"pw-segreta", "chiave-segreta", "frase-segreta", "pem-segreto"})
        EXPECT_EQ(testo.find(segreto), std::string::npos) << segreto;
    std::vector<json> nomi;
    for (const auto& m : elenco["macchine"]) nomi.push_back(m.is_object() ? m.value("name", json()) : m);
    EXPECT_EQ(nomi, (std::vector<json>{nullptr, "non un oggetto", "Alpha", "alpha", "beta"}));
    const auto& alpha_maiuscola = elenco["macchine"][2];
    EXPECT_EQ(alpha_maiuscola["haPassword"], false);
    EXPECT_EQ(alpha_maiuscola["haChiaveInterna"], false);
    EXPECT_EQ(alpha_maiuscola["haPassphrase"], false);
    EXPECT_EQ(elenco["macchine"][4]["haPassword"], true);
    EXPECT_EQ(elenco["macchine"][4]["haChiaveInterna"], true);
    EXPECT_EQ(elenco["chiavi"][0]["publicKeyOpenSSH"], "ssh-ed25519 AAAA");
    // Full lower-casing: İ becomes i followed by a combining dot (sorting after "i~"), and the capital sigma at the
    // end becomes the final sigma (sorting before σ); a simple mapping would give the opposite orders.
    std::vector<std::string> snippet;
    for (const auto& s : elenco["snippet"]) snippet.push_back(s["name"]);
    EXPECT_EQ(snippet, (std::vector<std::string>{"i~", "İ", "ΑΣ", "ασ"}));
    EXPECT_EQ(elenco["hostNoti"], json({{{"host", "z"}}, {{"host", "a"}}}));
    EXPECT_EQ(elenco["gruppi"], nullptr);
    EXPECT_EQ(elenco["tema"], nullptr);
    EXPECT_EQ(d.chiudi(), 0);
}

TEST_F(DatiTest, GruppiPiegatiConIcu) {
    Contenuto c;
    c.record = {{"groups", "all", 0, {{"groups", {{{"name", "General"}}, {{"name", "ΟΔΟΣ"}}, {{"name", "Straße"}}}}}}};
    prepara_archivio(c);
    DriverDati d(casa.percorso());
    d.ok("macchina_salva", {{"m", macchina({{"group", "οδος"}})}});   // final sigma folds to sigma
    d.ok("macchina_salva", {{"m", macchina({{"group", "odoς"}})}});   // Latin letters: another group
    d.ok("macchina_salva", {{"m", macchina({{"group", "STRASSE"}})}});  // ß is not expanded by the fold
    auto gruppi = d.ok("elenco")["gruppi"];
    std::vector<std::string> nomi;
    for (const auto& g : gruppi) nomi.push_back(g["name"]);
    EXPECT_EQ(nomi, (std::vector<std::string>{"General", "ΟΔΟΣ", "Straße", "odoς", "STRASSE"}));
    EXPECT_EQ(d.chiudi(), 0);
}

TEST_F(DatiTest, HostDimentica) {
    Contenuto c;
    auto host = [](const char* h, json porta, const char* tipo) {
        return RecordChiaro{"knownHost", std::string(h) + ":" + porta.dump() + "/" + tipo, 1,
                            {{"host", h}, {"port", porta}, {"keyType", tipo}, {"fingerprint", "SHA256:x"}}};
    };
    c.record = {host("10.0.0.5", 22, "ssh-ed25519"), host("10.0.0.5", 22, "rsa-sha2-512"), host("10.0.0.5", 2222, "ssh-ed25519"),
                host("SERVER", 22, "ssh-ed25519"), host("10.0.0.5", "22", "x"), {"knownHost", "nullo", 1, nullptr}};
    prepara_archivio(c);
    DriverDati d(casa.percorso());
    EXPECT_EQ(d.ok("host_dimentica", {{"host", "server"}, {"porta", 22}}), nullptr);
    EXPECT_EQ(contenuto_su_disco().record.size(), 6u);
    d.ok("host_dimentica", {{"host", "10.0.0.5"}, {"porta", 22}});
    EXPECT_EQ(contenuto_su_disco().record.size(), 4u);
    EXPECT_EQ(d.ok("elenco")["hostNoti"].size(), 4u);
    for (const json& porta : {json(65536), json(-1), json(22.0)})
        EXPECT_TRUE(d.err("host_dimentica", {{"host", "h"}, {"porta", porta}}).is_string());
    EXPECT_EQ(d.chiudi(), 0);
}

TEST_F(DatiTest, DatiDiUnAltroAccount) {
    Contenuto c;
    c.record = {{"profile", "1", 1, {{"name", "a"}}}};
    c.solo_qui = {{{"id", "t"}, {"name", "t"}}};
    c.legato_a = "uid";
    StatoConto sc;
    sc.etag = "e";
    sc.allarme = "a";
    sc.revocato = true;
    sc.visto = cassaforte::Visto{1, "f"};
    c.conti["uid"] = sc;
    c.benvenuto = true;
    prepara_archivio(c);
    DriverDati d(casa.percorso());
    EXPECT_EQ(d.err("dati_altro_account_cancella", {{"forza", false}}), codice("sync_non_inviati"));
    EXPECT_EQ(contenuto_su_disco().record.size(), 1u);
    EXPECT_EQ(d.ok("dati_altro_account_cancella", {{"forza", true}}), nullptr);
    auto dopo = contenuto_su_disco();
    EXPECT_TRUE(dopo.record.empty());
    EXPECT_FALSE(dopo.legato_a);
    EXPECT_EQ(dopo.solo_qui.size(), 1u);
    EXPECT_TRUE(dopo.benvenuto);
    StatoConto atteso;
    atteso.allarme = "a";
    atteso.revocato = true;
    EXPECT_EQ(dopo.conti["uid"], atteso);
    d.ok("macchina_salva", {{"m", macchina()}});
    EXPECT_EQ(d.ok("dati_altro_account_cancella", {{"forza", false}}), nullptr);  // unbound: always allowed
    EXPECT_EQ(d.chiudi(), 0);
}

TEST_F(DatiTest, Appunti) {
    DriverDati d(casa.percorso());
    EXPECT_EQ(d.ok("appunti_scrivi", {{"testo", ""}}), nullptr);
    EXPECT_EQ(d.ok("appunti_leggi"), "");
    d.ok("appunti_scrivi", {{"testo", "riga\nè"}});
    EXPECT_EQ(d.ok("appunti_leggi"), "riga\nè");
    EXPECT_EQ(d.chiudi(), 0);
}

// The commands know the clipboard only: a page that still names another selection reaches the clipboard.
TEST_F(DatiTest, AppuntiSoltantoGliAppunti) {
    DriverDati d(casa.percorso());
    d.ok("appunti_scrivi", {{"testo", "copiato"}});
    EXPECT_EQ(d.ok("appunti_leggi", {{"selezione", "primaria"}}), "copiato");
    EXPECT_EQ(d.ok("appunti_scrivi", {{"testo", "selezionato"}, {"selezione", "primaria"}}), nullptr);
    EXPECT_EQ(d.ok("appunti_leggi"), "selezionato");
    EXPECT_EQ(d.chiudi(), 0);
}

}  // namespace
}  // namespace tessivar::nucleo
