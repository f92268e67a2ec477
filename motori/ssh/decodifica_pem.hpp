#pragma once
// Inside the SSH module only: decoding the private key text of a `ChiavePem` authentication into a libssh key.
// Runs on a driver thread, like every other libssh call of a connection.
#include "motori/runtime/segreto.hpp"
#include "motori/ssh/errore_ssh.hpp"

#include <libssh/libssh.h>

#include <memory>

namespace tessivar::ssh::interno {

struct LiberaChiave {
    void operator()(ssh_key k) const { ssh_key_free(k); }
};
using ChiaveLib = std::unique_ptr<ssh_key_struct, LiberaChiave>;

// `Chiave` with a reason on failure; an encrypted key without passphrase says "The key is encrypted", which the
// page reads as its cue to ask for the passphrase.
Esito<ChiaveLib> decodifica_chiave_privata(const Segreto& pem, const Segreto* passphrase);

// Security-key (FIDO2) keys hold only a reference to the physical key: refused with the message that says so.
Esito<ChiaveLib> rifiuta_fido2(ChiaveLib chiave);

}  // namespace tessivar::ssh::interno
