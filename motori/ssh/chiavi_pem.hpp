#pragma once
// PEM private keys read by OpenSSL: PKCS#8 (plain and encrypted), PKCS#1 RSA and DSA (with the legacy DEK-Info
// encryption) and SEC1 EC. These forms carry no comment.
#include "motori/ssh/chiavi.hpp"

#include <optional>
#include <string_view>

namespace tessivar::ssh {

inline constexpr std::string_view inizio_pem = "-----BEGIN ";

// `testo`: the armoured text, without white space around it and with line feeds only.
EsitoChiave<ChiavePrivata> leggi_pem(std::string_view testo, const std::optional<Segreto>& passphrase);

}  // namespace tessivar::ssh
