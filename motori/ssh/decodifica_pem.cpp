/*
 * Imports private key text into an owned libssh key or a specific error; a second step takes
 * ownership of a key and gives it back only if it isn't a security-key type.
 */
#include "motori/ssh/decodifica_pem.hpp"

#include <string>

namespace tessivar::ssh::interno {

namespace {
// Passed only when no passphrase was given: libssh calls it on meeting an encrypted key, so the
// flag separates "encrypted" from "unrecognised format", and -1 makes the import fail.
int segna_cifrata(const char*, char*, std::size_t, int, int, void* userdata) {
    *static_cast<bool*>(userdata) = true;
    return -1;
}
}  // namespace

Esito<ChiaveLib> decodifica_chiave_privata(const Segreto& pem, const Segreto* passphrase) {
    std::string testo(pem.testo());
    std::string frase = passphrase ? std::string(passphrase->testo()) : std::string();
    bool cifrata = false;
    ssh_key chiave = nullptr;
    // An empty but non-null passphrase counts as given: no callback, so `cifrata` stays false and
    // failure gets the passphrase message.
    const int esito = ssh_pki_import_privkey_base64(testo.c_str(), passphrase ? frase.c_str() : nullptr,
                                                    passphrase ? nullptr : segna_cifrata, &cifrata, &chiave);
    cancella(testo);
    cancella(frase);
    if (esito == SSH_OK && chiave) return ChiaveLib(chiave);
    if (chiave) ssh_key_free(chiave);
    if (cifrata) return ErroreSsh::chiave("The key is encrypted");
    if (passphrase) return ErroreSsh::chiave("passphrase errata o chiave illeggibile");
    return ErroreSsh::chiave("formato della chiave privata non riconosciuto");
}

Esito<ChiaveLib> rifiuta_fido2(ChiaveLib chiave) {
    const auto tipo = ssh_key_type(chiave.get());
    // On refusal the by-value `chiave` frees the key.
    if (tipo == SSH_KEYTYPE_SK_ECDSA || tipo == SSH_KEYTYPE_SK_ED25519)
        return ErroreSsh::chiave(
            "chiave FIDO2 (YubiKey): il file ha solo il riferimento alla chiave fisica. Caricala nell'agent "
            "(ssh-add) e scegli «Agent SSH»: quando ti colleghi tocchi la chiave");
    return chiave;
}

}  // namespace tessivar::ssh::interno
