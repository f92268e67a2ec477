#include "motori/ssh/chiave_chip.hpp"
#include "motori/ssh/chiavi_filo.hpp"
#include "prove/processo.hpp"
#include "prove/sshd.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tessivar::ssh {
namespace {

using V = std::vector<std::uint8_t>;

const V intestazione = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01,
                        0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
// The P-256 generator: a point that lies on the curve.
const V gx = {0x6B, 0x17, 0xD1, 0xF2, 0xE1, 0x2C, 0x42, 0x47, 0xF8, 0xBC, 0xE6, 0xE5, 0x63, 0xA4, 0x40, 0xF2,
              0x77, 0x03, 0x7D, 0x81, 0x2D, 0xEB, 0x33, 0xA0, 0xF4, 0xA1, 0x39, 0x45, 0xD8, 0x98, 0xC2, 0x96};
const V gy = {0x4F, 0xE3, 0x42, 0xE2, 0xFE, 0x1A, 0x7F, 0x9B, 0x8E, 0xE7, 0xEB, 0x4A, 0x7C, 0x0F, 0x9E, 0x16,
              0x2B, 0xCE, 0x33, 0x57, 0x6B, 0x31, 0x5E, 0xCE, 0xCB, 0xB6, 0x40, 0x68, 0x37, 0xBF, 0x51, 0xF5};

V spki(std::uint8_t forma = 0x04) {
    V v = intestazione;
    v.push_back(forma);
    v.insert(v.end(), gx.begin(), gx.end());
    v.insert(v.end(), gy.begin(), gy.end());
    return v;
}

V concat(std::initializer_list<V> parti) {
    V v;
    for (const auto& p : parti) v.insert(v.end(), p.begin(), p.end());
    return v;
}

V ripeti(std::uint8_t b, std::size_t n) { return V(n, b); }

TEST(ChiaveChip, UnPuntoP256NonCompressoDiventaChiaveSsh) {
    auto chip = chiave_chip(spki());
    ASSERT_TRUE(chip) << testo(chip.errore());
    EXPECT_EQ(ssh_key_type(chip->chiave.get()), SSH_KEYTYPE_ECDSA_P256);
    EXPECT_EQ(chip->commento, "tessivar-chip");
    Lettore l(chip->blob);
    EXPECT_EQ(testo_di(*l.stringa()), "ecdsa-sha2-nistp256");
    EXPECT_EQ(testo_di(*l.stringa()), "nistp256");
    const auto punto = *l.stringa();
    const auto atteso = spki();
    EXPECT_EQ(V(punto.begin(), punto.end()), V(atteso.begin() + 26, atteso.end()));
    EXPECT_TRUE(l.finito());
}

TEST(ChiaveChip, AltreLunghezzeIntestazioniEFormeDelPunto) {
    auto altra_curva = spki();
    altra_curva[22] = 0x22;  // the last byte of the curve's OID
    auto altro_algoritmo = spki();
    altro_algoritmo[12] = 0x02;
    auto corta = spki();
    corta.pop_back();
    auto lunga = spki();
    lunga.push_back(0);
    for (const auto& [nome, ingresso] : std::vector<std::pair<std::string, V>>{
             {"altra curva", altra_curva}, {"altro algoritmo", altro_algoritmo}, {"90 byte", corta},
             {"92 byte", lunga}, {"vuoto", {}}}) {
        auto esito = chiave_chip(ingresso);
        ASSERT_FALSE(esito) << nome;
        EXPECT_EQ(esito.errore(), ErroreSsh::chiave("chiave del chip non P-256")) << nome;
    }
    for (std::uint8_t forma : {0x00, 0x02, 0x03, 0x05, 0x06}) {
        auto esito = chiave_chip(spki(forma));
        ASSERT_FALSE(esito) << int(forma);
        EXPECT_EQ(esito.errore().tipo, ErroreSsh::Tipo::Chiave);
        EXPECT_FALSE(esito.errore().testo.empty());
        EXPECT_NE(esito.errore().testo, "chiave del chip non P-256");
    }
}

V mpint(std::initializer_list<std::uint8_t> byte) {
    V v(4, 0);
    v[3] = static_cast<std::uint8_t>(byte.size());
    for (auto b : byte) v.push_back(b);
    return v;
}

TEST(FirmaDerInSsh, TabellaDiCasi) {
    const V r32 = ripeti(0x11, 32);
    const V alto = concat({{0x80}, ripeti(0x22, 31)});
    struct Caso {
        std::string nome;
        V der;
        std::optional<V> atteso;
    };
    const V corpo_alto = concat({{0, 0, 0, 33, 0}, alto, {0, 0, 0, 1, 0x05}});
    const std::vector<Caso> casi = {
        {"semplice", {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02}, concat({mpint({1}), mpint({2})})},
        {"r col bit alto tiene uno zero", concat({{0x30, 0x26, 0x02, 0x21, 0x00}, alto, {0x02, 0x01, 0x05}}),
         corpo_alto},
        {"zeri in testa tolti", {0x30, 0x08, 0x02, 0x03, 0x00, 0x00, 0x7F, 0x02, 0x01, 0x01},
         concat({mpint({0x7F}), mpint({1})})},
        {"intero tutto zero", {0x30, 0x07, 0x02, 0x02, 0x00, 0x00, 0x02, 0x01, 0x09},
         concat({mpint({}), mpint({9})})},
        {"forma lunga 0x81", concat({{0x30, 0x81, 0x46, 0x02, 0x81, 0x20}, r32, {0x02, 0x81, 0x20}, r32}),
         concat({{0, 0, 0, 32}, r32, {0, 0, 0, 32}, r32})},
        {"byte in più dopo la sequenza", {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02, 0xAA, 0xBB},
         concat({mpint({1}), mpint({2})})},
        {"tre interi", {0x30, 0x09, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02, 0x02, 0x01, 0x03}, std::nullopt},
        {"s finisce prima della sequenza", {0x30, 0x07, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02, 0x00}, std::nullopt},
        {"forma lunga 0x82", {0x30, 0x82, 0x00, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02}, std::nullopt},
        {"non una sequenza", {0x31, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02}, std::nullopt},
        {"sequenza oltre l'ingresso", {0x30, 0x07, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02}, std::nullopt},
        {"sequenza vuota", {0x30, 0x00}, std::nullopt},
        {"intero vuoto", {0x30, 0x05, 0x02, 0x00, 0x02, 0x01, 0x02}, std::nullopt},
        {"r senza s", {0x30, 0x03, 0x02, 0x01, 0x01}, std::nullopt},
        {"s non intero", {0x30, 0x06, 0x02, 0x01, 0x01, 0x04, 0x01, 0x02}, std::nullopt},
        {"r oltre la sequenza", {0x30, 0x03, 0x02, 0x05, 0x01, 0x02, 0x01, 0x02}, std::nullopt},
        {"un byte", {0x30}, std::nullopt},
        {"0x81 senza lunghezza", {0x30, 0x81}, std::nullopt},
        {"vuoto", {}, std::nullopt},
    };
    for (const auto& c : casi) EXPECT_EQ(firma_der_in_ssh(c.der), c.atteso) << c.nome;
}

TEST(FirmaDerInSsh, NessunIngressoTroncatoPassa) {
    const V buona = concat({{0x30, 0x26, 0x02, 0x21, 0x00}, concat({{0x80}, ripeti(0x22, 31)}), {0x02, 0x01, 0x05}});
    for (std::size_t n = 0; n < buona.size(); ++n)
        EXPECT_FALSE(firma_der_in_ssh(std::span(buona).first(n))) << n;
}

class CertificatoAccanto : public ::testing::Test {
protected:
    prove::CartellaTemporanea cartella;
    prove::CoppiaChiavi ca = prove::genera_chiave(cartella.percorso(), "ca");
    prove::CoppiaChiavi chiave = prove::genera_chiave(cartella.percorso(), "id_ed25519");
    std::filesystem::path certifica() {
        prove::esegui({"ssh-keygen", "-q", "-s", ca.privata.string(), "-I", "prova", "-n", "utente",
                       chiave.pubblica.string()});
        return chiave.privata.string() + "-cert.pub";
    }
    void scrivi(const std::filesystem::path& p, const std::string& testo) {
        std::ofstream(p, std::ios::binary | std::ios::trunc) << testo;
    }
};

TEST_F(CertificatoAccanto, TrovatoConSpaziEAcapo) {
    const auto file = certifica();
    std::ifstream f(file);
    std::string riga;
    std::getline(f, riga);
    scrivi(file, "  \n" + riga + "\r\n\n");
    auto cert = certificato_accanto(chiave.privata);
    ASSERT_TRUE(cert);
    EXPECT_EQ(ssh_key_type(cert->get()), SSH_KEYTYPE_ED25519_CERT01);
}

TEST_F(CertificatoAccanto, NullaQuandoMancaONonECertificato) {
    EXPECT_FALSE(certificato_accanto(chiave.privata));
    EXPECT_FALSE(certificato_accanto(cartella.percorso() / ""));
    const auto file = chiave.privata.string() + "-cert.pub";
    // A certificate's name in front of a plain key's blob.
    const auto riga = chiave.riga_pubblica();
    for (const auto& testo : {riga, "ssh-ed25519-cert-v01@openssh.com" + riga.substr(riga.find(' ')),
                              std::string("non un certificato"), std::string("ssh-ed25519-cert-v01@openssh.com !!"),
                              std::string("\xFF\xFE")}) {
        scrivi(file, testo);
        EXPECT_FALSE(certificato_accanto(chiave.privata)) << testo;
    }
}

}  // namespace
}  // namespace tessivar::ssh
