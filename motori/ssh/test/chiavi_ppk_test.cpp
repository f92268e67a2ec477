// PuTTY key files written here from the published PPK format (versions 2 and 3), for keys that ssh-keygen made:
// each must import as the same key as the OpenSSH file it came from.
#include "motori/ssh/chiavi.hpp"
#include "motori/ssh/chiavi_filo.hpp"
#include "motori/ssh/test/chiavi_prova.hpp"

#include <argon2.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <algorithm>

namespace tessivar::ssh {
namespace {

using namespace prova;
using Blob = std::string;

void u32(Blob& b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>(v >> s));
}
void stringa(Blob& b, const Blob& s) {
    u32(b, static_cast<std::uint32_t>(s.size()));
    b += s;
}
void mpint(Blob& b, Blob grandezza) {
    grandezza.erase(0, std::min(grandezza.find_first_not_of('\0'), grandezza.size()));
    if (!grandezza.empty() && (grandezza[0] & 0x80)) grandezza.insert(0, 1, '\0');
    stringa(b, grandezza);
}
// The OpenSSH private fields, read as strings (mpints as their bytes).
std::vector<Blob> campi(const ChiavePrivata& k) {
    std::vector<Blob> v;
    Byte resto = k.campi.byte();
    while (resto.size() >= 4) {
        const std::uint32_t n = (std::uint32_t{resto[0]} << 24) | (resto[1] << 16) | (resto[2] << 8) | resto[3];
        v.emplace_back(reinterpret_cast<const char*>(resto.data() + 4), n);
        resto = resto.subspan(4 + n);
    }
    return v;
}

// PuTTY's private blob of the key: RSA d p q iqmp; DSA x; ECDSA d; Ed25519 the seed read as a little-endian integer.
Blob privata_putty(const ChiavePrivata& k) {
    const auto v = campi(k);
    Blob b;
    if (k.tipo == "ssh-rsa") {
        for (int i : {2, 4, 5, 3}) mpint(b, v[i]);
    } else if (k.tipo == "ssh-dss") {
        mpint(b, v[4]);
    } else if (k.tipo == "ssh-ed25519") {
        Blob seme = v[1].substr(0, 32);
        std::reverse(seme.begin(), seme.end());
        mpint(b, seme);
    } else {
        mpint(b, v[2]);
    }
    return b;
}

Blob sha1(const Blob& dati) {
    unsigned char out[20];
    unsigned int n = 0;
    EVP_Digest(dati.data(), dati.size(), out, &n, EVP_sha1(), nullptr);
    return Blob(reinterpret_cast<char*>(out), n);
}

std::string esadecimale(const Blob& b) {
    std::string h(b.size() * 2 + 1, '\0');
    sodium_bin2hex(h.data(), h.size(), reinterpret_cast<const unsigned char*>(b.data()), b.size());
    h.pop_back();
    return h;
}

std::string righe64(const Blob& b, std::string_view nome) {
    const std::string testo = base64(byte_di(b));
    std::string uscita;
    std::size_t n = 0;
    for (std::size_t i = 0; i < testo.size(); i += 64, ++n) uscita += testo.substr(i, 64) + "\n";
    return std::string(nome) + ": " + std::to_string(n) + "\n" + uscita;
}

std::string ppk(int versione, const ChiavePrivata& k, const std::string& commento, const std::string& passphrase) {
    const bool cifrata = !passphrase.empty();
    const std::string cifratura = cifrata ? "aes256-cbc" : "none";
    const Blob pubblica(reinterpret_cast<const char*>(k.pubblica.data()), k.pubblica.size());
    Blob privata = privata_putty(k);
    if (cifrata) privata.append((16 - privata.size() % 16) % 16, '\x5a');
    Blob chiave, iv(16, '\0'), chiave_mac, argon2;
    const Blob sale = "0123456789abcdef";
    if (versione == 2) {
        chiave = (sha1(Blob(4, '\0') + passphrase) + sha1(Blob("\0\0\0\1", 4) + passphrase)).substr(0, 32);
        chiave_mac = sha1("putty-private-key-file-mac-key" + passphrase);
    } else if (cifrata) {
        Blob uscita(80, '\0');
        EXPECT_EQ(argon2id_hash_raw(4, 8192, 1, passphrase.data(), passphrase.size(), sale.data(), sale.size(),
                                    uscita.data(), uscita.size()),
                  ARGON2_OK);
        chiave = uscita.substr(0, 32), iv = uscita.substr(32, 16), chiave_mac = uscita.substr(48);
        argon2 = "Key-Derivation: Argon2id\nArgon2-Memory: 8192\nArgon2-Passes: 4\nArgon2-Parallelism: 1\nArgon2-Salt: " +
                 esadecimale(sale) + "\n";
    }
    Blob dati;
    for (const Blob& s : {Blob(k.tipo), cifratura, commento, pubblica, privata}) stringa(dati, s);
    unsigned char mac[64];
    unsigned int lunghezza = 0;
    HMAC(versione == 2 ? EVP_sha1() : EVP_sha256(), chiave_mac.data(), static_cast<int>(chiave_mac.size()),
         reinterpret_cast<const unsigned char*>(dati.data()), dati.size(), mac, &lunghezza);
    if (cifrata) {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(chiave.data()),
                           reinterpret_cast<const unsigned char*>(iv.data()));
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(privata.data()), &n,
                          reinterpret_cast<const unsigned char*>(privata.data()), static_cast<int>(privata.size()));
        EVP_CIPHER_CTX_free(ctx);
    }
    return "PuTTY-User-Key-File-" + std::to_string(versione) + ": " + k.tipo + "\nEncryption: " + cifratura +
           "\nComment: " + commento + "\n" + righe64(pubblica, "Public-Lines") + argon2 +
           righe64(privata, "Private-Lines") + "Private-MAC: " + esadecimale(Blob(reinterpret_cast<char*>(mac), lunghezza)) +
           "\n";
}

TEST(ChiaviPpk, LeVersioni2e3SiImportanoComeLaStessaChiaveOpenssh) {
    prove::CartellaTemporanea cartella;
    const std::vector<std::vector<std::string>> tipi = {{"-t", "rsa", "-b", "2048"}, {"-t", "ecdsa", "-b", "256"},
                                                        {"-t", "ecdsa", "-b", "384"}, {"-t", "ecdsa", "-b", "521"},
                                                        {"-t", "ed25519"},            {"-t", "dsa"}};
    for (const auto& t : tipi) {
        const auto file = cartella / "id";
        std::filesystem::remove(file);
        std::vector<std::string> argomenti = {"ssh-keygen", "-q", "-N", "", "-f", file.string()};
        argomenti.insert(argomenti.begin() + 2, t.begin(), t.end());
        prove::esegui(argomenti);
        auto openssh = decodifica_chiave(leggi(file), std::nullopt);
        ASSERT_TRUE(openssh.ha_valore()) << errore(openssh);
        const ChiavePrivata& k = *openssh;
        for (int versione : {2, 3}) {
            for (const std::string passphrase : {"", "frase segreta"}) {
                SCOPED_TRACE(k.tipo + " v" + std::to_string(versione) + " '" + passphrase + "'");
                const std::string testo = ppk(versione, k, "chiave di prova", passphrase);
                const auto con = passphrase.empty() ? std::nullopt : std::optional(segreto(passphrase));
                auto decodificata = decodifica_chiave(testo, con);
                ASSERT_TRUE(decodificata.ha_valore()) << errore(decodificata);
                const ChiavePrivata& p = *decodificata;
                EXPECT_EQ(p.pubblica, k.pubblica);
                EXPECT_TRUE(p.campi == k.campi);
                EXPECT_EQ(p.commento, "chiave di prova");
                auto info = importa_chiave(testo, con);
                ASSERT_TRUE(info.ha_valore());
                verifica_testo(valore(info), cartella.percorso());
                if (passphrase.empty()) continue;
                EXPECT_EQ(errore(importa_chiave(testo, std::nullopt)), testo_cifrata);
                EXPECT_EQ(errore(importa_chiave(testo, segreto("frase sbagliata"))), "wrong passphrase or damaged key");
            }
        }
    }
}

TEST(ChiaviPpk, UnFileAlteratoNonPassaIlMac) {
    auto generata = decodifica_chiave(genera_chiave(std::vector<std::uint8_t>(32, 3), "")->testo_privato,
                                      std::nullopt);
    const ChiavePrivata& k = *generata;
    for (int versione : {2, 3}) {
        std::string testo = ppk(versione, k, "originale", "");
        ASSERT_TRUE(importa_chiave(testo, std::nullopt).ha_valore());
        testo.replace(testo.find("originale"), 9, "alterato!");
        EXPECT_EQ(errore(importa_chiave(testo, std::nullopt)), "damaged key: the MAC does not match");
    }
}

}  // namespace
}  // namespace tessivar::ssh
