#include "motori/ssh/chiavi.hpp"
#include "motori/ssh/chiavi_filo.hpp"
#include "motori/ssh/openssh_chiave.hpp"
#include "motori/ssh/test/chiavi_prova.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <memory>

namespace tessivar::ssh {
namespace {

using namespace prova;
namespace fs = std::filesystem;

constexpr const char* passphrase = "segreta-123";
constexpr const char* commento = "prova@tessivar";

struct Tipo {
    std::string nome;
    std::vector<std::string> keygen;
    bool pem;  // ssh-keygen writes it as PKCS#8 and PEM too (not Ed25519)
};

const std::vector<Tipo> tipi = {
    {"rsa2048", {"-t", "rsa", "-b", "2048"}, true},   {"rsa3072", {"-t", "rsa", "-b", "3072"}, true},
    {"ecdsa256", {"-t", "ecdsa", "-b", "256"}, true}, {"ecdsa384", {"-t", "ecdsa", "-b", "384"}, true},
    {"ecdsa521", {"-t", "ecdsa", "-b", "521"}, true}, {"ed25519", {"-t", "ed25519"}, false},
    {"dsa", {"-t", "dsa"}, true},
};

// One key of each type made by ssh-keygen in OpenSSH form, then rewritten by ssh-keygen in every form it writes.
class ChiaviDaSshKeygen : public ::testing::TestWithParam<Tipo> {
protected:
    fs::path genera(const std::string& nome, const std::vector<std::string>& tipo, const std::string& commento_ = commento) {
        std::vector<std::string> argomenti = {"ssh-keygen", "-q", "-N", "", "-C", commento_, "-f", (cartella_ / nome).string()};
        argomenti.insert(argomenti.begin() + 2, tipo.begin(), tipo.end());
        prove::esegui(argomenti);
        return cartella_ / nome;
    }

    // A copy of `origine` rewritten by ssh-keygen in `formato` (empty: OpenSSH) with `protezione`.
    fs::path converti(const fs::path& origine, const std::string& formato, const std::string& protezione) {
        const fs::path copia = origine.string() + "-" + (formato.empty() ? "openssh" : formato) + (protezione.empty() ? "" : "-p");
        fs::copy_file(origine, copia, fs::copy_options::overwrite_existing);
        std::vector<std::string> argomenti = {"ssh-keygen", "-q", "-p", "-P", "", "-N", protezione, "-f", copia.string()};
        if (!formato.empty()) argomenti.insert(argomenti.end() - 2, {"-m", formato});
        prove::esegui(argomenti);
        return copia;
    }

    prove::CartellaTemporanea cartella_;
};

TEST_P(ChiaviDaSshKeygen, OgniFormatoSiImportaESiRileggeUguale) {
    const Tipo& t = GetParam();
    const fs::path originale = genera(t.nome, t.keygen);
    for (const std::string formato : {"", "PKCS8", "PEM"}) {
        if (!formato.empty() && !t.pem) continue;
        for (const std::string protezione : {"", passphrase}) {
            SCOPED_TRACE(formato + " '" + protezione + "'");
            const fs::path origine = converti(originale, formato, protezione);
            const std::string testo = leggi(origine);
            const auto con = protezione.empty() ? std::nullopt : std::optional(segreto(protezione));
            auto info = importa_chiave(testo, con);
            ASSERT_TRUE(info.ha_valore()) << errore(info);
            const InfoChiave& i = valore(info);
            verifica_testo(i, cartella_.percorso());
            // OpenSSH files keep their comment; the PEM forms carry none, so the line has two fields.
            auto attese = parole(pubblica_keygen(origine, protezione));
            if (!formato.empty()) attese.resize(2);
            EXPECT_EQ(parole(i.riga_pubblica), attese);
            if (protezione.empty()) continue;
            for (const auto& senza : {std::optional<Segreto>{}, std::optional(segreto(""))})
                EXPECT_NE(errore(importa_chiave(testo, senza)).find("encrypted"), std::string::npos);
            EXPECT_FALSE(importa_chiave(testo, segreto("sbagliata")).ha_valore());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Tipi, ChiaviDaSshKeygen, ::testing::ValuesIn(tipi),
                         [](const auto& info) { return info.param.nome; });

TEST_F(ChiaviDaSshKeygen, SpaziIntornoEFineRigaCrlfSonoAccettati) {
    const fs::path f = genera("ed25519", {"-t", "ed25519"});
    const std::string testo = leggi(f);
    std::string crlf = "\n\n  \t";
    for (char c : testo) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    crlf += "\r\n\r\n ";
    auto a = importa_chiave(testo, std::nullopt), b = importa_chiave(crlf, std::nullopt);
    ASSERT_TRUE(a.ha_valore() && b.ha_valore());
    EXPECT_EQ(valore(a).riga_pubblica, valore(b).riga_pubblica);
    EXPECT_EQ(valore(a).riga_pubblica, pubblica_keygen(f));
}

TEST_F(ChiaviDaSshKeygen, UnaChiaveSenzaCommentoHaUnaRigaDiDueCampi) {
    const fs::path f = genera("senza-commento", {"-t", "ecdsa"}, "");
    auto info = importa_chiave(leggi(f), std::nullopt);
    ASSERT_TRUE(info.ha_valore());
    EXPECT_EQ(parole(valore(info).riga_pubblica).size(), 2u);
    verifica_testo(valore(info), cartella_.percorso());
}

// A key whose private half does not belong to its public half is refused, whatever the container says.
TEST_F(ChiaviDaSshKeygen, CampiCheNonFannoUnaCoppiaSonoRifiutati) {
    struct Caso {
        std::vector<std::string> tipo;
        std::size_t campo;  // the private field changed in its last byte (see the field list of each type)
    };
    const std::vector<Caso> casi = {{{"-t", "rsa", "-b", "1024"}, 2}, {{"-t", "rsa", "-b", "1024"}, 3},
                                    {{"-t", "rsa", "-b", "1024"}, 4}, {{"-t", "rsa", "-b", "1024"}, 0},
                                    {{"-t", "ecdsa"}, 2},              {{"-t", "ecdsa"}, 1},
                                    {{"-t", "ed25519"}, 1},            {{"-t", "dsa"}, 4}};
    for (const auto& c : casi) {
        SCOPED_TRACE(c.tipo[1] + " " + std::to_string(c.campo));
        const fs::path f = genera("k", c.tipo);
        auto decodificata = decodifica_chiave(leggi(f), std::nullopt);
        fs::remove(f);
        ASSERT_TRUE(decodificata.ha_valore());
        ChiavePrivata& k = *decodificata;
        Lettore l(k.campi.byte());
        FiloSegreto alterati;
        for (std::size_t i = 0; !l.finito(); ++i) {
            std::vector<std::uint8_t> v;
            const auto campo = l.stringa();
            ASSERT_TRUE(campo);
            v.assign(campo->begin(), campo->end());
            if (i == c.campo) v.back() ^= 0x02;
            alterati.stringa(v);
        }
        k.campi = alterati.prendi();
        const Segreto testo = scrivi_openssh(k);
        EXPECT_NE(errore(importa_chiave(testo.testo(), std::nullopt)).find("damaged key"), std::string::npos);
    }
}

TEST(ChiaviDaOpenssl, OgniFormatoSiImporta) {
    prove::CartellaTemporanea cartella;
    const std::string rsa = (cartella / "rsa").string(), ec = (cartella / "ec").string();
    const std::string uscita = std::string("pass:") + passphrase;
    scrivi(rsa, prove::esegui({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}));
    scrivi(ec, prove::esegui({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"}));
    struct Caso {
        std::string nome;
        std::vector<std::string> comando;
        std::string protezione;
        std::string inizio;
    };
    const std::vector<Caso> casi = {
        {"pkcs8", {"cat", rsa}, "", "-----BEGIN PRIVATE KEY-----"},
        {"pkcs8-aes256", {"openssl", "pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", rsa, "-passout", uscita}, passphrase, "-----BEGIN ENCRYPTED PRIVATE KEY-----"},
        {"pkcs8-ec-aes256", {"openssl", "pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", ec, "-passout", uscita}, passphrase, "-----BEGIN ENCRYPTED PRIVATE KEY-----"},
        {"pkcs1", {"openssl", "rsa", "-traditional", "-in", rsa}, "", "-----BEGIN RSA PRIVATE KEY-----"},
        {"pkcs1-aes128", {"openssl", "rsa", "-traditional", "-aes128", "-in", rsa, "-passout", uscita}, passphrase, "-----BEGIN RSA PRIVATE KEY-----"},
        {"sec1", {"openssl", "ec", "-in", ec}, "", "-----BEGIN EC PRIVATE KEY-----"},
        {"sec1-aes128", {"openssl", "ec", "-aes128", "-in", ec, "-passout", uscita}, passphrase, "-----BEGIN EC PRIVATE KEY-----"},
        {"sec1-p256", {"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout"}, "", "-----BEGIN EC PRIVATE KEY-----"},
        {"sec1-p521", {"openssl", "ecparam", "-name", "secp521r1", "-genkey", "-noout"}, "", "-----BEGIN EC PRIVATE KEY-----"},
        {"pkcs8-ed25519", {"openssl", "genpkey", "-algorithm", "ed25519"}, "", "-----BEGIN PRIVATE KEY-----"},
    };
    for (const std::string algoritmo : {"x25519", "ed448"})
        EXPECT_EQ(errore(importa_chiave(prove::esegui({"openssl", "genpkey", "-algorithm", algoritmo}), std::nullopt)),
                  "unsupported key type");
    for (const auto& c : casi) {
        SCOPED_TRACE(c.nome);
        const std::string testo = prove::esegui(c.comando);
        ASSERT_TRUE(testo.starts_with(c.inizio));
        const auto con = c.protezione.empty() ? std::nullopt : std::optional(segreto(c.protezione));
        auto info = importa_chiave(testo, con);
        ASSERT_TRUE(info.ha_valore()) << errore(info);
        verifica_testo(valore(info), cartella.percorso());
        EXPECT_EQ(parole(valore(info).riga_pubblica).size(), 2u);
        if (!c.protezione.empty()) {
            EXPECT_EQ(errore(importa_chiave(testo, std::nullopt)), testo_cifrata);
            EXPECT_EQ(errore(importa_chiave(testo, segreto("sbagliata"))), "wrong passphrase or damaged key");
        }
        if (c.nome == "pkcs8-ed25519") continue;  // OpenSSH 9.2 cannot read this form itself
        const fs::path origine = cartella / ("openssl-" + c.nome);
        scrivi(origine, testo);
        EXPECT_EQ(parole(valore(info).riga_pubblica), parole(pubblica_keygen(origine, c.protezione)));
    }
}

TEST(Chiavi, TestiCheNonSonoChiaviFallisconoConUnMotivo) {
    const std::string buona = [] {
        auto i = genera_chiave(std::vector<std::uint8_t>(32, 7), "x");
        return i->testo_privato;
    }();
    std::string rovinata = buona;
    rovinata[120] = rovinata[120] == 'A' ? 'B' : 'A';
    const std::vector<std::pair<std::string, std::string>> casi = {
        {"", "unknown key format"},
        {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIB", "unknown key format"},
        {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----", "unsupported key format: CERTIFICATE"},
        {"-----BEGIN SSH2 ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END SSH2 ENCRYPTED PRIVATE KEY-----", "unsupported key format: SSH2 ENCRYPTED PRIVATE KEY"},
        {"-----BEGIN PRIVATE KEY-----\nnot base64\n-----END PRIVATE KEY-----", "damaged key"},
        {"-----BEGIN OPENSSH PRIVATE KEY-----\n%%%\n-----END OPENSSH PRIVATE KEY-----", "damaged key"},
        {"-----BEGIN OPENSSH PRIVATE KEY-----END OPENSSH PRIVATE KEY-----", "damaged key"},
        {"-----BEGIN OPENSSH PRIVATE KEY-----\n-----END OPENSSH PRIVATE KEY-----", "damaged key"},
        {rovinata, "damaged key"},
        {buona.substr(0, buona.size() - 60) + "-----END OPENSSH PRIVATE KEY-----", "damaged key"},
        {"PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\n", "damaged key"},
    };
    for (const auto& [testo, atteso] : casi) {
        SCOPED_TRACE(testo.substr(0, 40));
        auto esito = importa_chiave(testo, std::nullopt);
        EXPECT_NE(errore(esito).find(atteso), std::string::npos) << errore(esito);
    }
}

// RFC 8032, test 1: the key pair that a seed must give.
TEST(Chiavi, GeneraDaUnSemeLaCoppiaEd25519DellaRfc) {
    const std::uint8_t seme[32] = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                   0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                   0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
    auto info = genera_chiave(seme, "tessivar");
    ASSERT_TRUE(info.ha_valore());
    // blob: string "ssh-ed25519", string d75a9801...511a
    EXPECT_EQ(valore(info).riga_pubblica,
              "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINdamAGCsQq31Uv+08lkBzoO4XLz2qYjJa8CGmj3B1Ea tessivar");
    prove::CartellaTemporanea cartella;
    verifica_testo(valore(info), cartella.percorso());
    EXPECT_EQ(errore(genera_chiave(std::span(seme, 31), "x")), "an Ed25519 seed is 32 bytes");
}

// The generated key signs with OpenSSH's own tools, and the signature checks against its public line.
TEST(Chiavi, UnaChiaveGenerataFirmaConSshKeygen) {
    std::vector<std::uint8_t> seme(32);
    for (std::size_t i = 0; i < seme.size(); ++i) seme[i] = static_cast<std::uint8_t>(i * 7 + 1);
    auto info = genera_chiave(seme, "tessivar");
    ASSERT_TRUE(info.ha_valore());
    prove::CartellaTemporanea cartella;
    const auto chiave = cartella / "id", dati = cartella / "dati", firmatari = cartella / "firmatari";
    scrivi(chiave, valore(info).testo_privato);
    scrivi(dati, "messaggio da firmare\n");
    scrivi(firmatari, "io " + valore(info).riga_pubblica + "\n");
    prove::esegui({"ssh-keygen", "-q", "-Y", "sign", "-f", chiave.string(), "-n", "file", dati.string()});
    EXPECT_NO_THROW(prove::esegui({"ssh-keygen", "-Y", "verify", "-f", firmatari.string(), "-I", "io", "-n", "file",
                                   "-s", (cartella / "dati.sig").string()},
                                  leggi(dati)));
    // OpenSSL derives the same public key from the seed.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> evp(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seme.data(), seme.size()), EVP_PKEY_free);
    std::uint8_t pubblica[32];
    std::size_t lunghezza = sizeof pubblica;
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(evp.get(), pubblica, &lunghezza), 1);
    auto blob = decodifica_chiave(valore(info).testo_privato, std::nullopt)->pubblica;
    EXPECT_TRUE(std::equal(pubblica, pubblica + 32, blob.end() - 32));
}

// A security-key file made here (no token needed: the file holds only the token's handle) and protected by
// ssh-keygen.
TEST(Chiavi, LeChiaviDiSicurezzaSonoRifiutateConIlTestoFido2) {
    FiloSegreto pubblica, campi;
    const std::string tipo = "sk-ssh-ed25519@openssh.com";
    const std::vector<std::uint8_t> pk(32, 0x42), maniglia(48, 0x17);
    pubblica.stringa(tipo), pubblica.stringa(pk), pubblica.stringa("ssh:");
    campi.stringa(pk), campi.stringa("ssh:"), campi.u8(0x01), campi.stringa(maniglia), campi.stringa("");
    ChiavePrivata sk{tipo, {pubblica.dati().begin(), pubblica.dati().end()}, campi.prendi(), "yubikey"};
    prove::CartellaTemporanea cartella;
    const auto file = cartella / "sk";
    const Segreto testo = scrivi_openssh(sk);
    scrivi(file, std::string(testo.testo()));
    EXPECT_EQ(pubblica_keygen(file), riga_pubblica(tipo, sk.pubblica, "yubikey"));
    EXPECT_EQ(errore(importa_chiave(leggi(file), std::nullopt)), testo_fido2);

    prove::esegui({"ssh-keygen", "-q", "-p", "-P", "", "-N", passphrase, "-f", file.string()});
    const std::string protetta = leggi(file);
    EXPECT_EQ(errore(importa_chiave(protetta, std::nullopt)), testo_cifrata);
    EXPECT_EQ(errore(importa_chiave(protetta, segreto(passphrase))), testo_fido2);
    EXPECT_EQ(errore(importa_chiave(protetta, segreto("sbagliata"))), "wrong passphrase or damaged key");
    EXPECT_EQ(std::string(testo_fido2).size(), 164u);
}

}  // namespace
}  // namespace tessivar::ssh
