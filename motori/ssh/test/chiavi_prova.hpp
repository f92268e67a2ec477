#pragma once
// Helpers shared by the key tests: key files made by ssh-keygen and openssl in a temporary folder, and checks of
// an imported key against what ssh-keygen says about it.
#include "motori/ssh/chiavi.hpp"
#include "prove/processo.hpp"

#include <gtest/gtest.h>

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
    if (auto* errore = std::get_if<ErroreChiave>(&e)) ADD_FAILURE() << "error: " << errore->testo;
    return std::get<T>(e);
}

inline std::string errore(const auto& e) {
    if (auto* x = std::get_if<ErroreChiave>(&e)) return x->testo;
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

}  // namespace tessivar::ssh::prova
