#pragma once
// The OpenSSH private-key format ("openssh-key-v1" in its PEM armour): a reader for plain and passphrase-protected
// files (bcrypt_pbkdf with AES in CTR, CBC or GCM mode) that keeps the comment and security-key types, which
// libssh 0.10 drops, and a writer for every key type (libssh 0.10 writes RSA and ECDSA only as PKCS#8).
#include "motori/ssh/chiavi.hpp"

#include <optional>
#include <string_view>

namespace tessivar::ssh {

inline constexpr std::string_view inizio_openssh = "-----BEGIN OPENSSH PRIVATE KEY-----";
inline constexpr std::string_view fine_openssh = "-----END OPENSSH PRIVATE KEY-----";
// A key file's bcrypt rounds above this are refused before any work: OpenSSH's default is 16 and guides suggest
// 100 to 256; each round costs some 14 ms, so the bound answers within about four seconds.
inline constexpr std::uint32_t giri_bcrypt_massimi = 256;
inline constexpr std::size_t colonne_openssh = 70;

// `testo`: the armoured text, without white space around it and with line feeds only.
EsitoChiave<ChiavePrivata> leggi_openssh(std::string_view testo, const std::optional<Segreto>& passphrase);

// The key as unencrypted armoured text, every line ended by a line feed.
Segreto scrivi_openssh(const ChiavePrivata& chiave);

}  // namespace tessivar::ssh
