#include "motori/ssh/chiave_libssh.hpp"

#include "motori/ssh/chiavi.hpp"
#include "motori/ssh/openssh_chiave.hpp"

#include <string>
#include <variant>

namespace tessivar::ssh::interno {

Esito<ChiaveLib> chiave_per_libssh(const Segreto& testo, const std::optional<Segreto>& passphrase) {
    auto decodificata = decodifica_chiave(testo.testo(), passphrase);
    if (auto* e = std::get_if<ErroreChiave>(&decodificata)) return ErroreSsh::chiave(std::move(e->testo));
    auto ammessa = rifiuta_fido2(std::move(std::get<ChiavePrivata>(decodificata)));
    if (auto* e = std::get_if<ErroreChiave>(&ammessa)) return ErroreSsh::chiave(std::move(e->testo));
    // Handed over as plain openssh-key-v1, the one form libssh reads for every key type, in a NUL-ended string
    // that is wiped right after.
    std::string chiaro(scrivi_openssh(std::get<ChiavePrivata>(ammessa)).testo());
    ssh_key chiave = nullptr;
    const int esito = ssh_pki_import_privkey_base64(chiaro.c_str(), nullptr, nullptr, nullptr, &chiave);
    cancella(chiaro);
    if (esito == SSH_OK && chiave) return ChiaveLib(chiave);
    if (chiave) ssh_key_free(chiave);
    return ErroreSsh::chiave("key type not usable for login: " + std::get<ChiavePrivata>(ammessa).tipo);
}

}  // namespace tessivar::ssh::interno
