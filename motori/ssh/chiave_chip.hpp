#pragma once
// Key material that does not come as a pasted key text: the OpenSSH certificate beside a key file, the public key of
// an outside P-256 signer (a DER SubjectPublicKeyInfo), and that signer's DER signatures in SSH form.
#include "motori/ssh/chiave_libssh.hpp"
#include "motori/ssh/errore_ssh.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::ssh {

// The certificate in "<key file name>-cert.pub" beside the key file; nothing when the path has no file name or the
// file is missing, unreadable, not UTF-8 or not one OpenSSH certificate. Validity, principals and signature are the
// server's to judge.
std::optional<interno::ChiaveLib> certificato_accanto(const std::filesystem::path& percorso);

inline constexpr std::string_view commento_chip = "tessivar-chip";
inline constexpr std::string_view testo_non_p256 = "chiave del chip non P-256";

// An outside signer's key as SSH sees it: "ecdsa-sha2-nistp256" with the point as the signer gave it.
struct ChiaveChip {
    interno::ChiaveLib chiave;
    std::vector<std::uint8_t> blob;  // the public key in SSH wire form
    std::string commento{commento_chip};
};

// Exactly 91 bytes: the DER header of a P-256 id-ecPublicKey, then an uncompressed point. Another length or header
// gives `Chiave` "chiave del chip non P-256"; another point form gives `Chiave` with the key library's text.
Esito<ChiaveChip> chiave_chip(std::span<const std::uint8_t> spki);

// r and s of a strict DER ECDSA-Sig-Value as two SSH mpints; nothing when the bytes are not one.
std::optional<std::vector<std::uint8_t>> firma_der_in_ssh(std::span<const std::uint8_t> der);

}  // namespace tessivar::ssh
