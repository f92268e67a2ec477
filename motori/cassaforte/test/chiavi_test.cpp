/*
 * Checks the key derivation and sealing primitives against outside references, then pins the
 * vault's own choices. HKDF, Argon2id and XChaCha20-Poly1305 are compared with published vectors
 * or with a second implementation. The length-prefixed layout, the working keys and the associated
 * data are compared with fixed bytes, because stored vaults depend on them.
 */
#include "motori/cassaforte/chiavi.hpp"

#include "motori/cassaforte/canonico.hpp"

#include <argon2.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>

namespace tessivar::cassaforte {
namespace {

using Tipo = ErroreCassaforte::Tipo;

// Reads two digits per byte, so "0b0c" gives 0x0b and 0x0c. An empty text gives no bytes, which
// the HKDF case without salt and info relies on; a lone last digit is ignored.
Byte da_hex(std::string_view hex) {
    Byte byte;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        byte.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return byte;
}

std::string hex_di(const Segreto& s) { return esadecimale(s.byte()); }

// The smallest accepted parameters keep every derivation here fast.
const Kdf kdf_rapido{19456, 2, 1};
const Byte vault_id = {'u', 'i', 'd', '-', '1'};
const Byte password = {'p', 'a', 's', 's', 'w', 'o', 'r', 'd'};

TEST(Chiavi, Rfc5869) {
    struct Caso {
        const char* ikm;
        const char* sale;
        const char* info;
        std::size_t lunghezza;
        const char* prk;
        const char* okm;
    };
    // An output of 42 bytes needs two SHA-256 blocks, the second cut to 10 bytes, so chaining and
    // truncation are both covered. The second case has empty salt and info.
    const Caso casi[] = {
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
         "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& caso : casi) {
        // Extraction is compared on its own, so a failure tells which of the two steps is wrong.
        auto prk = hkdf_estrai(da_hex(caso.sale), da_hex(caso.ikm));
        EXPECT_EQ(hex_di(prk), caso.prk);
        EXPECT_EQ(hex_di(hkdf_espandi(prk, da_hex(caso.info), caso.lunghezza)), caso.okm);
    }
}

TEST(Chiavi, Rfc9106Argon2id) {
    // The vector uses a secret and associated data, which only the full context interface takes.
    Byte pwd(32, 0x01), sale(16, 0x02), segreto(8, 0x03), ad(12, 0x04), uscita(32);
    // Zeroing the context selects the default allocator and leaves the flags that wipe the inputs
    // unset, so pwd and sale keep their bytes for the further runs below.
    argon2_context ctx{};
    ctx.out = uscita.data();
    ctx.outlen = 32;
    ctx.pwd = pwd.data();
    ctx.pwdlen = 32;
    ctx.salt = sale.data();
    ctx.saltlen = 16;
    ctx.secret = segreto.data();
    ctx.secretlen = 8;
    ctx.ad = ad.data();
    ctx.adlen = 12;
    ctx.t_cost = 3;
    // Memory is in KiB, and 32 is the least Argon2 allows for 4 lanes, eight per lane.
    ctx.m_cost = 32;
    ctx.lanes = 4;
    ctx.threads = 4;
    ctx.version = ARGON2_VERSION_13;
    ASSERT_EQ(argon2_ctx(&ctx, Argon2_id), ARGON2_OK);
    EXPECT_EQ(esadecimale(uscita), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");

    // Without secret and data, the same context agrees with the derivation the vault uses, at several lanes.
    for (std::uint32_t lanes : {1u, 4u}) {
        ctx.secret = nullptr;
        ctx.secretlen = 0;
        ctx.ad = nullptr;
        ctx.adlen = 0;
        // The lane count changes the result, the thread count only how the work is shared out.
        // Both are set together so each lane has its own thread.
        ctx.lanes = ctx.threads = lanes;
        ASSERT_EQ(argon2_ctx(&ctx, Argon2_id), ARGON2_OK);
        // 32 KiB is far below what kdf_accettato takes, yet a key comes back: the limits are
        // applied by the callers, not by this derivation.
        auto chiave = chiave_da_password(pwd, sale, {32, 3, lanes});
        ASSERT_TRUE(chiave.ha_valore());
        EXPECT_EQ(hex_di(*chiave), esadecimale(uscita)) << lanes;
    }
}

TEST(Chiavi, LibsodiumAUnaCorsiaConcorda) {
    Byte sale(crypto_pwhash_SALTBYTES, 0x5a);
    Byte attesa(32);
    // libsodium takes memory in bytes, hence the factor 1024, and works with a single lane, so it
    // can confirm just the one-lane case. The algorithm is named outright because the library's
    // default may change.
    ASSERT_EQ(crypto_pwhash(attesa.data(), attesa.size(), reinterpret_cast<const char*>(password.data()),
                            password.size(), sale.data(), kdf_rapido.t, std::size_t{kdf_rapido.m_kib} * 1024,
                            crypto_pwhash_ALG_ARGON2ID13),
              0);
    auto chiave = chiave_da_password(password, sale, kdf_rapido);
    ASSERT_TRUE(chiave.ha_valore());
    EXPECT_EQ(hex_di(*chiave), esadecimale(attesa));
    // Argon2 needs at least 8 bytes of salt; with 4 the derivation must return an error, not a
    // key.
    EXPECT_EQ(chiave_da_password(password, Byte(4), kdf_rapido).errore().tipo, Tipo::ParametriNonValidi);
}

TEST(Chiavi, XChaCha20Poly1305) {
    const std::string chiaro =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
        "would be it.";
    auto chiave = Segreto::da_byte(da_hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"));
    // The sealed text carries its 16-byte tag at the end, the same layout that sigilla produces.
    Sigillo sigillo{
        da_hex("404142434445464748494a4b4c4d4e4f5051525354555657"),
        da_hex("bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39"
               "ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
               "21f9664c97637da9768812f615c68b13b52ec0875924c1c7987947deafd8780acf49")};
    Byte ad = da_hex("50515253c0c1c2c3c4c5c6c7");
    auto aperto = apri_sigillo(chiave, sigillo, ad);
    ASSERT_TRUE(aperto.has_value());
    EXPECT_EQ(aperto->testo(), chiaro);
    // One flipped bit in the associated data must stop the opening although key, nonce and text
    // are right. The altered data then serves for sealing and reopening below, where it only has
    // to be the same on both sides.
    ad[0] ^= 1;
    EXPECT_FALSE(apri_sigillo(chiave, sigillo, ad).has_value());

    auto nuovo = sigilla(chiave, byte_di(chiaro), ad);
    ASSERT_TRUE(nuovo.ha_valore());
    EXPECT_EQ(nuovo->nonce.size(), 24u);
    EXPECT_EQ(nuovo->testo.size(), chiaro.size() + 16);
    EXPECT_EQ(apri_sigillo(chiave, *nuovo, ad)->testo(), chiaro);
}

TEST(Chiavi, ConcatenaPrefissati) {
    // Each part follows its length as eight big-endian bytes, and an empty part still writes its
    // zero length. Without the prefixes, "a" and "b" would join into the same bytes as "ab" and
    // "".
    Byte atteso = {0, 0, 0, 0, 0, 0, 0, 2, 'a', 'b', 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(concatena_prefissati({byte_di("ab"), byte_di("")}), atteso);
}

TEST(Chiavi, EtichetteFissate) {
    // Golden vectors: working keys and associated data of a fixed master key. A change here means every stored
    // vault stops opening.
    auto master = Segreto::da_byte(Byte(32, 0x42));
    auto chiavi = deriva_chiavi(vault_id, master);
    EXPECT_EQ(hex_di(chiavi.k_dati), "57fe6cf546c9da1cc26b54e47cb8f13f2d03d217a1bc417718deddbf320f0b88");
    EXPECT_EQ(hex_di(chiavi.k_nomi), "8f22bfad80487cb531f95bdd5ec268c0fae2b19e458792086ef51a6746a403a4");
    EXPECT_EQ(hex_di(chiavi.k_indice), "abce78327527d4a8f9ac7c8b18a61583bebb054d5b317fb30c2a30af16ebe943");
    // The expected value is spelled out from its parts: 0x16 is 22, the length of the label, and 5
    // is the length of the vault id.
    EXPECT_EQ(esadecimale(dati_associati_recupero(vault_id)),
              "0000000000000016" + esadecimale(byte_di("tessivar.busta.recu.v1")) + "0000000000000005" +
                  esadecimale(vault_id));
    // Beyond the vault id, this layout takes in the derivation parameters and the salt, so an
    // envelope with either one changed no longer opens.
    EXPECT_EQ(esadecimale(dati_associati_password(vault_id, kdf_rapido, Byte(16, 7))),
              "000000000000001674657373697661722e62757374612e706173732e763100000000000000057569642d310000000000"
              "00000400000001000000000000000400004c000000000000000004000000020000000000000004000000010000000000"
              "00001007070707070707070707070707070707");
}

}  // namespace
}  // namespace tessivar::cassaforte
