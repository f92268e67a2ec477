/*
 * Exercises a vault's envelopes from creation to unlocking: a password or a recovery code must
 * lead back to the same master key, and a damaged or mismatched input must fail with the error
 * kind meant for it. The fixture tests share one vault, made before the first of them runs, and
 * copy its envelopes before altering them. The plain tests need no shared vault: they check the
 * order of the refusals that come before key derivation, a stored set of envelopes that must keep
 * opening, and the text of the errors.
 */
#include "motori/cassaforte/canonico.hpp"
#include "motori/cassaforte/chiavi.hpp"

#include <gtest/gtest.h>

#include <cctype>

namespace tessivar::cassaforte {
namespace {

using Tipo = ErroreCassaforte::Tipo;

// These values sit on the lower edge of what kdf_accettato takes, as the table in
// ControlliPrimaDellaDerivazione shows: one pass less or one KiB less is refused. Lowering them
// for speed would make crea_cassaforte fail and take the whole fixture with it.
const Kdf kdf_rapido{19456, 2, 1};
const Byte vault_id = {'u', 'i', 'd', '-', '1'};
const Byte password = {'p', 'a', 's', 's', 'w', 'o', 'r', 'd'};

std::string minuscolo(std::string testo) {
    for (char& c : testo) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return testo;
}

std::string senza(std::string testo, char via) {
    std::erase(testo, via);
    return testo;
}

// One vault made once for the tests that only read it.
class CassaforteCreata : public ::testing::Test {
protected:
    // GoogleTest calls this once before the first test of the suite, so the slow password
    // derivation behind the creation is paid once. The result is moved to the heap and lives until
    // TearDownTestSuite deletes it; tests must leave it unchanged, since later ones compare
    // against it.
    static void SetUpTestSuite() {
        auto creata = crea_cassaforte(vault_id, password, kdf_rapido);
        ASSERT_TRUE(creata.ha_valore());
        nuova_ = new CassaforteNuova(std::move(*creata));
    }
    static void TearDownTestSuite() { delete nuova_; }
    // Returns a fresh copy, so a test may edit the code's text without touching the shared vault.
    static std::string codice() { return std::string(nuova_->codice_recupero.testo()); }
    static CassaforteNuova* nuova_;
};
CassaforteNuova* CassaforteCreata::nuova_ = nullptr;

// The sealed password envelope is 48 bytes: the 32-byte master key plus the 16-byte Poly1305 tag.
// The recovery code is 79 characters: 64 hexadecimal digits in 16 groups of four, with 15 hyphens
// between them.
TEST_F(CassaforteCreata, CreataComeDetto) {
    const auto& buste = nuova_->buste;
    EXPECT_EQ(buste.formato, 1u);
    EXPECT_EQ(buste.kdf, kdf_rapido);
    EXPECT_EQ(buste.sale.size(), 16u);
    EXPECT_EQ(buste.da_password.nonce.size(), 24u);
    EXPECT_EQ(buste.da_password.testo.size(), 48u);
    EXPECT_EQ(nuova_->chiavi.vault_id, vault_id);
    for (const Segreto* k : {&nuova_->chiavi.master, &nuova_->chiavi.k_dati, &nuova_->chiavi.k_nomi,
                             &nuova_->chiavi.k_indice})
        EXPECT_EQ(k->size(), 32u);

    auto testo = codice();
    ASSERT_EQ(testo.size(), 79u);
    for (std::size_t i = 0; i < testo.size(); ++i) {
        // Groups of four plus a hyphen repeat every five characters, so hyphens fall at 4, 9, 14
        // and so on up to 74; index 79 would be the next one and lies past the end.
        bool trattino = i % 5 == 4;
        bool cifra = std::isdigit(static_cast<unsigned char>(testo[i])) || (testo[i] >= 'A' && testo[i] <= 'F');
        EXPECT_TRUE(trattino ? testo[i] == '-' : cifra) << i;
    }
    EXPECT_EQ(kdf_predefinito(), (Kdf{65536, 3, 1}));
}

TEST_F(CassaforteCreata, SbloccataConPasswordEConOgniGrafiaDelCodice) {
    auto con_password = sblocca_con_password(vault_id, nuova_->buste, password);
    ASSERT_TRUE(con_password.ha_valore()) << con_password.errore();
    EXPECT_EQ(con_password->master, nuova_->chiavi.master);
    EXPECT_EQ(con_password->k_indice, nuova_->chiavi.k_indice);

    std::string gruppi_a_righe = codice();
    // Overwrites just the hyphens, alternating the separator: index 4 gives 4 / 5 = 0 and a space,
    // index 9 gives 1 and a newline.
    for (std::size_t i = 4; i < gruppi_a_righe.size(); i += 5) gruppi_a_righe[i] = (i / 5) % 2 ? '\n' : ' ';
    // Letter case, hyphens in odd places and white space must not matter, including non-ASCII
    // spaces such as U+00A0, U+3000 and U+2028, which pasted text may carry.
    const std::string grafie[] = {
        codice(),
        minuscolo(codice()),
        senza(codice(), '-'),
        gruppi_a_righe,
        "  " + codice() + "\r\n",
        "\u00a0" + senza(codice(), '-') + "\u3000\u2028",
        "--" + senza(codice(), '-') + "-",
    };
    for (const auto& grafia : grafie) {
        auto chiavi = sblocca_con_recupero(vault_id, nuova_->buste, grafia);
        ASSERT_TRUE(chiavi.ha_valore()) << grafia << ": " << chiavi.errore();
        EXPECT_EQ(chiavi->master, nuova_->chiavi.master);
    }
}

TEST_F(CassaforteCreata, CodiciDiRecuperoMalFormati) {
    auto testo = codice();
    std::string sbagliato = testo;
    // The code differs from vault to vault, so the replacement depends on the digit found: '0'
    // becomes '1', anything else becomes '0'. The result is still well formed but is certain to be
    // wrong.
    sbagliato[0] = sbagliato[0] == '0' ? '1' : '0';
    struct Caso {
        std::string codice;
        Tipo atteso;
    };
    // Dropping or adding a digit gives 63 or 65 instead of 64. Dot, underscore, a stray 0xff byte
    // and an accented letter are not skipped as separators. The last case is well formed, so it
    // gets as far as opening the envelope and reports a wrong secret instead of a malformed code.
    const Caso casi[] = {
        {testo.substr(1), Tipo::RecuperoNonValido},
        {testo + "A", Tipo::RecuperoNonValido},
        {"g" + testo.substr(1), Tipo::RecuperoNonValido},
        {testo + ".", Tipo::RecuperoNonValido},
        {testo + "_", Tipo::RecuperoNonValido},
        {testo + "\xff", Tipo::RecuperoNonValido},
        {testo + "\u00e8", Tipo::RecuperoNonValido},
        {"", Tipo::RecuperoNonValido},
        {sbagliato, Tipo::SegretoSbagliato},
    };
    for (const auto& caso : casi) {
        auto chiavi = sblocca_con_recupero(vault_id, nuova_->buste, caso.codice);
        ASSERT_FALSE(chiavi.ha_valore()) << caso.codice;
        EXPECT_EQ(chiavi.errore().tipo, caso.atteso) << caso.codice;
    }
}

TEST_F(CassaforteCreata, BusteAlterateOSbagliate) {
    // Turns the outcome into an optional error, empty when the envelopes open, so each case below
    // fits on one line.
    auto prova = [&](const Buste& buste, ByteLetti id, ByteLetti pw) {
        auto chiavi = sblocca_con_password(id, buste, pw);
        return chiavi.ha_valore() ? std::optional<ErroreCassaforte>() : chiavi.errore();
    };
    const auto& originali = nuova_->buste;
    Buste t_cambiato = originali;
    // Three passes are still accepted parameters, so this copy gets past the early checks and
    // fails at opening: the parameters feed both the derived key and the associated data.
    t_cambiato.kdf.t = 3;
    Buste testo_cambiato = originali;
    testo_cambiato.da_password.testo[5] ^= 0x01;
    Buste sale_cambiato = originali;
    sale_cambiato.sale[0] ^= 0x01;
    Buste nonce_corto = originali;
    // Nonces of 23 and 25 bytes instead of 24 must be refused like a failed opening, with no error
    // kind of their own.
    nonce_corto.da_password.nonce.pop_back();
    Buste nonce_lungo = originali;
    nonce_lungo.da_password.nonce.push_back(0);
    const Byte altro_vault = {'u', 'i', 'd', '-', '2'};
    const Byte altra_password = {'P', 'a', 's', 's', 'w', 'o', 'r', 'd'};

    // Only the case of the first letter differs: passwords are compared byte for byte, unlike
    // recovery codes.
    EXPECT_EQ(prova(originali, vault_id, altra_password)->tipo, Tipo::SegretoSbagliato);
    // The vault id is part of the associated data, so envelopes moved to another vault do not open
    // even with the right password.
    EXPECT_EQ(prova(originali, altro_vault, password)->tipo, Tipo::SegretoSbagliato);
    for (const Buste* b : {&t_cambiato, &testo_cambiato, &sale_cambiato, &nonce_corto, &nonce_lungo})
        EXPECT_EQ(prova(*b, vault_id, password)->tipo, Tipo::SegretoSbagliato);
    EXPECT_EQ(sblocca_con_recupero(altro_vault, originali, codice()).errore().tipo, Tipo::SegretoSbagliato);
}

// Seals 31 and 33 bytes with the right key and associated data, so authentication succeeds and the
// length check alone can refuse. The error is then BusteNonValide, because the secret was correct.
TEST_F(CassaforteCreata, BustaCheSiApreConLaLunghezzaSbagliata) {
    auto chiave = chiave_da_password(password, nuova_->buste.sale, kdf_rapido);
    ASSERT_TRUE(chiave.ha_valore());
    for (std::size_t lunghezza : {31u, 33u}) {
        Buste buste = nuova_->buste;
        auto busta = sigilla(*chiave, Byte(lunghezza, 9),
                             dati_associati_password(vault_id, buste.kdf, buste.sale));
        ASSERT_TRUE(busta.ha_valore());
        buste.da_password = *busta;
        EXPECT_EQ(sblocca_con_password(vault_id, buste, password).errore().tipo, Tipo::BusteNonValide) << lunghezza;
    }
}

TEST(Buste, ControlliPrimaDellaDerivazione) {
    struct Caso {
        Kdf kdf;
        bool accettato;
    };
    // Memory must lie between 19456 and 1048576 KiB, passes between 1 and 10, lanes between 1 and
    // 8. Low memory also needs more passes: 19456 with 1 is refused, while 19456 with 2 and 38912
    // with 1, both 38912 in product, pass. The last row holds the largest 32-bit values, whose
    // product does not fit in 32 bits.
    const Caso casi[] = {
        {{19456, 2, 1}, true},     {{19456, 1, 1}, false},  {{1048576, 1, 8}, true}, {{1048577, 1, 1}, false},
        {{19455, 10, 1}, false},   {{38912, 0, 1}, false},  {{38912, 11, 1}, false}, {{38912, 1, 0}, false},
        {{38912, 1, 9}, false},    {{38912, 1, 1}, true},   {{4294967295u, 4294967295u, 1}, false},
    };
    for (const auto& caso : casi) {
        EXPECT_EQ(kdf_accettato(caso.kdf), caso.accettato) << caso.kdf.m_kib << "/" << caso.kdf.t << "/" << caso.kdf.p;
        if (!caso.accettato) {
            EXPECT_EQ(crea_cassaforte(vault_id, password, caso.kdf).errore().tipo, Tipo::ParametriNonValidi);
        }
    }

    // Made-up envelopes that never reach Argon2id: the format first, then the parameters, then the salt.
    Buste buste{2, {1, 0, 0}, Byte(15), {}, {}};
    auto errore = sblocca_con_password(vault_id, buste, password).errore();
    EXPECT_EQ(errore, ErroreCassaforte::formato_non_supportato(2));
    EXPECT_EQ(errore.testo(), "FormatoNonSupportato(2)");
    // Each step repairs one fault so that the next check in line shows. The codes "x" and "not a
    // code" are malformed too, yet the envelope's own faults are reported first.
    buste.formato = 1;
    EXPECT_EQ(sblocca_con_recupero(vault_id, buste, "x").errore().tipo, Tipo::ParametriNonValidi);
    buste.kdf = kdf_rapido;
    EXPECT_EQ(sblocca_con_password(vault_id, buste, password).errore().tipo, Tipo::BusteNonValide);
    EXPECT_EQ(sblocca_con_recupero(vault_id, buste, "not a code").errore().tipo, Tipo::BusteNonValide);
}

TEST(Buste, BustaFissataSiApreAncora) {
    // Made once by this library: pins the envelope labels and the associated data layout for good.
    auto buste = leggi_buste(
        R"({"formato":1,"kdf":{"m_kib":19456,"t":2,"p":1},"sale":"aBOuZ+tnRC9OsiymNnydWA==","da_password":)"
        R"({"nonce":"qxeB+JdsGzOrHvI3xjn7AUXQmWrEesnf","testo":"smiOCZM1grr4AdG9ATebudz45zx3NufOnFJ4EioLpDPFqwPi8Zk)"
        R"(ZwF3SDjVCFL8c"},"da_recupero":{"nonce":"BhBkzXIZ5BTW6wUM6TZWbqzN8fFFbXd3","testo":"q0o/Z7pe5FkoizN0nli6U)"
        R"(Qphf/El1I90pwG/wzG6cw74YxX2m0EPuc7zXZRXRMm8"}})");
    ASSERT_TRUE(buste.ha_valore()) << buste.errore().what();
    // Both envelopes hold the same master key, so the password and the recovery code must each
    // yield these bytes.
    const std::string master = "11dcc4666077510083dca6e00c728fa6f510d83e87a81b84d6089410b65120be";
    auto con_password = sblocca_con_password(vault_id, *buste, password);
    ASSERT_TRUE(con_password.ha_valore()) << con_password.errore();
    EXPECT_EQ(esadecimale(con_password->master.byte()), master);
    auto con_codice = sblocca_con_recupero(
        vault_id, *buste, "0AED-6395-AAFC-44C2-66E2-BC97-2562-8081-FA7E-6AAB-ABAF-1648-164B-8ADA-9F77-4B1E");
    ASSERT_TRUE(con_codice.ha_valore()) << con_codice.errore();
    EXPECT_EQ(esadecimale(con_codice->master.byte()), master);
}

// Strings inside an error are quoted and escaped, so a"b prints as "a\"b"; for an old version the
// expected number comes first.
TEST(Buste, TestiDegliErrori) {
    using E = ErroreCassaforte;
    EXPECT_EQ(E::di(Tipo::SegretoSbagliato).testo(), "SegretoSbagliato");
    EXPECT_EQ(E::di(Tipo::IndiceSparito).testo(), "IndiceSparito");
    EXPECT_EQ(E::manomesso("ab").testo(), "Manomesso(\"ab\")");
    EXPECT_EQ(E::mancante("a\"b").testo(), "Mancante(\"a\\\"b\")");
    EXPECT_EQ(E::versione_vecchia(5, 4).testo(), "VersioneVecchia { atteso: 5, ricevuto: 4 }");
}

}  // namespace
}  // namespace tessivar::cassaforte
