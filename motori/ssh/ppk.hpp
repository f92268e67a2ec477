#pragma once
// PuTTY private key files (PPK versions 2 and 3, plain or protected with AES-256-CBC), which neither libssh nor
// OpenSSL reads. Version 3 derives its keys with Argon2; version 2 with SHA-1, as the published format says.
#include "motori/ssh/chiavi.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessivar::ssh {

inline constexpr std::string_view inizio_ppk = "PuTTY-User-Key-File-";
// Argon2 costs above these are refused before any work: a pasted file must not hold the program for minutes or
// take all memory. PuTTYgen writes 8 MiB and the passes that take 100 ms (a few dozen); the bounds leave room for
// far costlier settings and still answer within a few seconds.
inline constexpr std::uint32_t memoria_argon2_massima_kib = 256 * 1024;
inline constexpr std::uint32_t passate_argon2_massime = 1000;
inline constexpr std::uint32_t corsie_argon2_massime = 64;
inline constexpr std::uint64_t lavoro_argon2_massimo_kib = 2 * 1024 * 1024;  // memory times passes

// `testo`: the file without white space around it and with line feeds only.
EsitoChiave<ChiavePrivata> leggi_ppk(std::string_view testo, const std::optional<Segreto>& passphrase);

}  // namespace tessivar::ssh
