#pragma once
// The user's key records (kind "key") and the commands that make and remove them: `chiave_genera`,
// `chiave_importa` and `chiave_cancella`. The key material itself comes from the SSH module's key services.
#include <string>
#include <string_view>

namespace tessivar::nucleo {

// The record's `keyType` from its public line: "rsa4096" for an "ssh-rsa" line whose key is longer than 500
// bytes, "rsa2048" for any other "ssh-rsa" line, "ed25519" for everything else (ECDSA and DSA included).
std::string tipo_chiave(std::string_view riga_pubblica);

}  // namespace tessivar::nucleo
