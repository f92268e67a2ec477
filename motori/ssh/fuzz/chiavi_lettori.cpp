// Any pasted text through the key readers (OpenSSH, PEM, PPK), with no passphrase and with one: the readers must
// answer a key or an error, never crash, and never run a key derivation with the file's own costs unbounded.
#include "motori/ssh/chiavi.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dati, std::size_t dimensione) {
    if (dimensione == 0) return 0;
    const std::string_view testo(reinterpret_cast<const char*>(dati) + 1, dimensione - 1);
    // Costly key derivations (bcrypt, Argon2) only for a few inputs, so that the run covers the parsers.
    std::optional<tessivar::Segreto> passphrase;
    if (dati[0] == 'p') passphrase = tessivar::Segreto(reinterpret_cast<const std::uint8_t*>("p"), 1);
    auto esito = tessivar::ssh::importa_chiave(testo, passphrase);
    (void)esito;
    return 0;
}
