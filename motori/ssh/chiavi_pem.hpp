#pragma once
// PEM private keys read by OpenSSL: PKCS#8 (plain and encrypted), PKCS#1 RSA and DSA (with the legacy DEK-Info
// encryption) and SEC1 EC. These forms carry no comment.
#include "motori/ssh/chiavi.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessivar::ssh {

inline constexpr std::string_view inizio_pem = "-----BEGIN ";

// Derivation costs an encrypted PKCS#8 file may set, past which it is refused before any work: a pasted file must
// not hold the program for minutes or take all memory. OpenSSL writes 2048 PBKDF2 iterations and scrypt with
// N = 2^14, r = 8, p = 1; each bound leaves room for far costlier settings and still answers in about a second.
inline constexpr std::uint64_t iterazioni_pbkdf2_massime = 1'000'000;
inline constexpr std::uint64_t scrypt_n_massimo = 1 << 20;
inline constexpr std::uint64_t scrypt_r_massimo = 32;
inline constexpr std::uint64_t scrypt_p_massimo = 64;
inline constexpr std::uint64_t scrypt_lavoro_massimo = 1 << 22;             // N * r * p
inline constexpr std::uint64_t scrypt_memoria_massima = 256ull * 1024 * 1024;  // 128 * N * r bytes

// `testo`: the armoured text, without white space around it and with line feeds only.
EsitoChiave<ChiavePrivata> leggi_pem(std::string_view testo, const std::optional<Segreto>& passphrase);

}  // namespace tessivar::ssh
