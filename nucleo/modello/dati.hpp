#pragma once
// The data commands of the page: list, settings, machines, snippets, Telnet and serial entries, known hosts, the
// welcome flag, the archive reset, the removal of another account's data and the clipboard.
#include "nucleo/modello/archivio.hpp"
#include "nucleo/lib/errore_comando.hpp"

#include <optional>

namespace tessivar::nucleo {

class GestoreComandi;
void registra_comandi_dati(GestoreComandi& gestore);

// code `archivio` with the archive error's text.
ErroreComando errore_archivio(const ErroreArchivio& errore);

// Empties the synchronised records, unbinds the account and forgets every account's synchronisation history
// (keeping `allarme`, `dispositivo`, `revocato`), then saves. Refuses with `non_inviati` when `forza` is false,
// the data is bound and has changes not yet sent. Does not wake the notifier.
EsitoSyncVuoto togli_dati_altro_account(ArchivioCondiviso& archivio, bool forza);

}  // namespace tessivar::nucleo
