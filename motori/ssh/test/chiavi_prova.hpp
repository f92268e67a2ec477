#pragma once
// Helpers shared by the key tests: key files made by ssh-keygen and openssl in a temporary folder, and checks of
// an imported key against what ssh-keygen says about it.
#include "motori/ssh/chiavi.hpp"
#include "prove/processo.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tessivar::ssh::prova {

inline std::string leggi(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void scrivi(const std::filesystem::path& file, const std::string& testo) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << testo;
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

inline std::string senza_a_capo(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

inline std::vector<std::string> parole(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> v;
    for (std::string p; in >> p;) v.push_back(p);
    return v;
}

// The public line ssh-keygen reads from a private key file (with its comment when the file has one).
inline std::string pubblica_keygen(const std::filesystem::path& file, const std::string& passphrase = "") {
    return senza_a_capo(prove::esegui({"ssh-keygen", "-y", "-P", passphrase, "-f", file.string()}));
}

inline Segreto segreto(std::string_view testo) { return Segreto(reinterpret_cast<const std::uint8_t*>(testo.data()), testo.size()); }

template <class T>
const T& valore(const EsitoChiave<T>& e) {
    if (!e) ADD_FAILURE() << "error: " << e.errore().testo;
    return *e;
}

inline std::string errore(const auto& e) {
    if (!e) return e.errore().testo;
    ADD_FAILURE() << "expected an error";
    return {};
}

// The stored private text: OpenSSH armour, lines of at most 70 characters each ended by one line feed, and
// ssh-keygen reads it back as the same public line and fingerprint.
inline void verifica_testo(const InfoChiave& info, const std::filesystem::path& cartella) {
    const std::string& t = info.testo_privato;
    EXPECT_TRUE(t.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
    EXPECT_TRUE(t.ends_with("-----END OPENSSH PRIVATE KEY-----\n"));
    EXPECT_EQ(t.find('\r'), std::string::npos);
    std::istringstream righe(t);
    for (std::string r; std::getline(righe, r);) EXPECT_LE(r.size(), 70u);
    const auto file = cartella / "salvata";
    scrivi(file, t);
    EXPECT_EQ(pubblica_keygen(file), info.riga_pubblica);
    const auto impronta = parole(prove::esegui({"ssh-keygen", "-l", "-f", file.string()}));
    ASSERT_GE(impronta.size(), 2u);
    EXPECT_EQ(impronta[1], info.impronta);
    std::filesystem::remove(file);
}

// The armoured text's body as bytes, and bytes armoured again (lines of `colonne` characters).
inline std::string da_armatura(const std::string& testo) {
    std::istringstream righe(testo);
    std::string corpo;
    for (std::string r; std::getline(righe, r);)
        if (!r.starts_with("-----")) corpo += r;
    std::string byte(corpo.size(), '\0');
    std::size_t n = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(byte.data()), byte.size(), corpo.data(), corpo.size(),
                          nullptr, &n, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        ADD_FAILURE() << "not base64";
    byte.resize(n);
    return byte;
}

inline std::string in_armatura(const std::string& byte, const std::string& etichetta, std::size_t colonne) {
    std::string b64(sodium_base64_ENCODED_LEN(byte.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(byte.data()), byte.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    b64.resize(std::strlen(b64.c_str()));
    std::string testo = "-----BEGIN " + etichetta + "-----\n";
    for (std::size_t i = 0; i < b64.size(); i += colonne) testo += b64.substr(i, colonne) + "\n";
    return testo + "-----END " + etichetta + "-----\n";
}

// An OpenSSH key file protected with bcrypt, its round count rewritten to `giri` (the passphrase then no longer
// opens it: what matters is what the reader spends before it finds out).
inline std::string con_giri_bcrypt(const std::string& testo, std::uint32_t giri) {
    auto byte = da_armatura(testo);
    const auto kdf = byte.find("bcrypt");
    if (kdf == std::string::npos) {
        ADD_FAILURE() << "no bcrypt options";
        return testo;
    }
    const std::size_t posto = kdf + 6 + 4 + 4 + 16;  // options length, salt length, 16-byte salt
    for (int i = 0; i < 4; ++i) byte[posto + i] = static_cast<char>(giri >> (24 - 8 * i));
    return in_armatura(byte, "OPENSSH PRIVATE KEY", 70);
}

}  // namespace tessivar::ssh::prova
