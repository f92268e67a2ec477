#pragma once
// Inside the SSH module only: the private key text of a `ChiavePem` authentication as a libssh key. The text is
// decoded by the key module, which reads every form the user can import, so a key authenticates whenever it could
// be imported. Runs on a driver thread, like every other libssh call of a connection.
#include "motori/runtime/segreto.hpp"
#include "motori/ssh/errore_ssh.hpp"

#include <libssh/libssh.h>

#include <memory>
#include <optional>

namespace tessivar::ssh::interno {

struct LiberaChiave {
    void operator()(ssh_key k) const { ssh_key_free(k); }
};
using ChiaveLib = std::unique_ptr<ssh_key_struct, LiberaChiave>;

// `Chiave` with the decoder's text on failure: a protected key without passphrase says "The key is encrypted",
// which the page reads as its cue to ask for the passphrase; a security-key (FIDO2) key gets the text that says to
// use it through the agent.
Esito<ChiaveLib> chiave_per_libssh(const Segreto& testo, const std::optional<Segreto>& passphrase);

}  // namespace tessivar::ssh::interno
