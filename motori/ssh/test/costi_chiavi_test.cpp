// Derivation costs a key file sets for itself, at and past each bound: past it the file is refused before any
// work with the key module's text; at it the work is done (and the rewritten file then fails its passphrase).
#include "motori/ssh/chiavi.hpp"
#include "motori/ssh/chiavi_pem.hpp"
#include "motori/ssh/openssh_chiave.hpp"
#include "motori/ssh/ppk.hpp"
#include "motori/ssh/test/chiavi_prova.hpp"

#include <gtest/gtest.h>

namespace tessivar::ssh {
namespace {

using namespace prova;

const std::string passphrase = "parola d'ordine";
const std::string troppi_giri = "too many key derivation rounds";
const std::string costi_fuori = "key derivation costs out of range";

struct Caso {
    std::string nome;
    std::string testo;
    std::string atteso;  // the bound's text, or empty when the file must get past the bound check
};

void verifica(const std::vector<Caso>& casi) {
    for (const auto& c : casi) {
        const auto esito = importa_chiave(c.testo, segreto(passphrase));
        ASSERT_FALSE(esito) << c.nome;
        const auto& testo = esito.errore().testo;
        if (c.atteso.empty()) {
            EXPECT_NE(testo, troppi_giri) << c.nome;
            EXPECT_NE(testo, costi_fuori) << c.nome;
        } else {
            EXPECT_EQ(testo, c.atteso) << c.nome;
        }
    }
}

TEST(CostiChiavi, GiriBcryptDiOpenSsh) {
    prove::CartellaTemporanea cartella;
    const auto file = cartella.percorso() / "id";
    prove::esegui({"ssh-keygen", "-q", "-t", "ed25519", "-a", "16", "-N", passphrase, "-f", file.string()});
    const auto testo = leggi(file);
    verifica({{"al limite", con_giri_bcrypt(testo, giri_bcrypt_massimi), ""},
              {"oltre", con_giri_bcrypt(testo, giri_bcrypt_massimi + 1), troppi_giri},
              {"il massimo del campo", con_giri_bcrypt(testo, 0xFFFFFFFF), troppi_giri}});
}

// An encrypted PKCS#8 file written by openssl with the given options.
std::string pkcs8(const std::filesystem::path& cartella, std::vector<std::string> opzioni) {
    const auto chiaro = cartella / "chiaro.pem", cifrato = cartella / "cifrato.pem";
    if (!std::filesystem::exists(chiaro))
        prove::esegui({"openssl", "genpkey", "-algorithm", "ed25519", "-out", chiaro.string()});
    std::vector<std::string> comando = {"openssl", "pkcs8", "-topk8", "-in", chiaro.string(), "-out", cifrato.string(),
                                        "-passout", "pass:" + passphrase};
    comando.insert(comando.end(), opzioni.begin(), opzioni.end());
    prove::esegui(comando);
    return leggi(cifrato);
}

// The scrypt parameters (N = 2^14, r = 8, p = 1, as openssl writes them) rewritten in place.
std::string con_scrypt(const std::string& testo, std::uint8_t r, std::uint8_t p) {
    auto byte = da_armatura(testo);
    const std::string prima("\x02\x02\x40\x00\x02\x01\x08\x02\x01\x01", 10);
    const auto posto = byte.find(prima);
    if (posto == std::string::npos) {
        ADD_FAILURE() << "no scrypt parameters";
        return testo;
    }
    byte[posto + 6] = static_cast<char>(r);
    byte[posto + 9] = static_cast<char>(p);
    return in_armatura(byte, "ENCRYPTED PRIVATE KEY", 64);
}

TEST(CostiChiavi, IterazioniEScryptDiPkcs8) {
    prove::CartellaTemporanea cartella;
    const auto giri = [&](std::uint64_t n) {
        return pkcs8(cartella.percorso(), {"-v2", "aes-256-cbc", "-iter", std::to_string(n)});
    };
    const auto scrypt = pkcs8(cartella.percorso(), {"-scrypt", "-scrypt_N", "16384", "-scrypt_r", "8", "-scrypt_p", "1"});
    ASSERT_TRUE(importa_chiave(giri(iterazioni_pbkdf2_massime), segreto(passphrase)).ha_valore())
        << "at the bound the key opens";
    ASSERT_TRUE(importa_chiave(scrypt, segreto(passphrase)).ha_valore());
    verifica({{"PBKDF2 oltre", giri(iterazioni_pbkdf2_massime + 1), troppi_giri},
              {"PBES1 oltre", pkcs8(cartella.percorso(), {"-v1", "PBE-SHA1-3DES", "-iter", "1000001"}), troppi_giri},
              {"scrypt al limite del lavoro", con_scrypt(scrypt, 8, 32), ""},
              {"scrypt oltre il lavoro", con_scrypt(scrypt, 8, 33), costi_fuori},
              {"scrypt p oltre", con_scrypt(scrypt, 1, 65), costi_fuori},
              {"scrypt r oltre", con_scrypt(scrypt, 33, 1), costi_fuori}});
}

// A version 3 PuTTY file whose private part is any 48 bytes: the costs are checked before the MAC can be.
std::string ppk(std::uint32_t memoria, std::uint32_t passate, std::uint32_t corsie) {
    return "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: aes256-cbc\nComment: c\nPublic-Lines: 1\n"
           "AAAAC3NzaC1lZDI1NTE5AAAAIGa0j2H2uQ7Ynl3Qs0m8c4Xx7gZkQd5Cq3f0yJtWm1uP\n"
           "Key-Derivation: Argon2id\nArgon2-Memory: " + std::to_string(memoria) +
           "\nArgon2-Passes: " + std::to_string(passate) + "\nArgon2-Parallelism: " + std::to_string(corsie) +
           "\nArgon2-Salt: 000102030405060708090a0b0c0d0e0f\nPrivate-Lines: 1\n"
           "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v\n"
           "Private-MAC: " + std::string(64, '0') + "\n";
}

TEST(CostiChiavi, Argon2DiPpk) {
    verifica({{"lavoro al limite", ppk(4096, 512, 1), ""},
              {"lavoro oltre", ppk(4096, 513, 1), costi_fuori},
              {"memoria oltre", ppk(memoria_argon2_massima_kib + 1, 1, 1), costi_fuori},
              {"passate oltre", ppk(8, passate_argon2_massime + 1, 1), costi_fuori},
              {"corsie oltre", ppk(8192, 1, corsie_argon2_massime + 1), costi_fuori},
              {"i massimi accettati prima", ppk(1024 * 1024, 1000, 1), costi_fuori}});
}

}  // namespace
}  // namespace tessivar::ssh
