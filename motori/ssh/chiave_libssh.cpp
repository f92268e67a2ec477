#include "motori/ssh/chiave_libssh.hpp"

#include "motori/ssh/chiavi.hpp"
#include "motori/ssh/openssh_chiave.hpp"

#include <string>
#include <variant>

namespace tessivar::ssh::interno {

Esito<ChiaveLib> chiave_per_libssh(const Segreto& testo, const std::optional<Segreto>& passphrase) {
    auto decodificata = decodifica_chiave(testo.testo(), passphrase);
    if (!decodificata) return ErroreSsh::chiave(std::move(decodificata.errore().testo));
    auto ammessa = rifiuta_fido2(*std::move(decodificata));
    if (!ammessa) return ErroreSsh::chiave(std::move(ammessa.errore().testo));
    // Handed over as plain openssh-key-v1, the one form libssh reads for every key type, in a NUL-ended string
    // that is wiped right after.
    std::string chiaro(scrivi_openssh(*ammessa).testo());
    ssh_key chiave = nullptr;
    const int esito = ssh_pki_import_privkey_base64(chiaro.c_str(), nullptr, nullptr, nullptr, &chiave);
    cancella(chiaro);
    if (esito == SSH_OK && chiave) return ChiaveLib(chiave);
    if (chiave) ssh_key_free(chiave);
    return ErroreSsh::chiave("key type not usable for login: " + ammessa->tipo);
}

}  // namespace tessivar::ssh::interno
