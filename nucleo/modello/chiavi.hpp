#pragma once
// The user's key records (kind "key") and the commands that make and remove them: `chiave_genera`,
// `chiave_importa` and `chiave_cancella`. The key material itself comes from the SSH module's key services.
#include "motori/runtime/attese.hpp"
#include "motori/ssh/chiavi.hpp"
#include "nucleo/modello/archivio.hpp"
#include "nucleo/lib/errore_comando.hpp"
#include "nucleo/lib/esito.hpp"

#include <string>
#include <string_view>
#include <variant>

namespace tessivar::nucleo {

class GestoreComandi;
void registra_comandi_chiavi(GestoreComandi& gestore);

// Makes the key record of `info` named `nome` (checked, then trimmed), writes the archive and wakes `avviso`;
// answers the new id, `modulo` for a refused name, or `archivio` when the write failed (the record then stays
// in memory for the next save, and `avviso` is not woken). Takes the archive lock itself.
EsitoComando<std::string> salva_chiave(ArchivioCondiviso& archivio, runtime::Notifica& avviso,
                                       std::string_view nome, const ssh::InfoChiave& info);

// The record's `keyType` from its public line: "rsa4096" for an "ssh-rsa" line whose key is longer than 500
// bytes, "rsa2048" for any other "ssh-rsa" line, "ed25519" for everything else (ECDSA and DSA included).
std::string tipo_chiave(std::string_view riga_pubblica);

}  // namespace tessivar::nucleo
