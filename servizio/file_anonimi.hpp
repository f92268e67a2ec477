#pragma once
// Unlinked files of the server's own, for what must not stay in memory: a large snapshot its readers take at their
// pace, a large request body as it arrives.
#include <string>

namespace tessivar::servizio {

// The folder for them: $TMPDIR, else /var/tmp.
std::string cartella_temporanea();
// A new unlinked file in `cartella`, open for reading and writing: O_TMPFILE where the file system has it, else a
// named one removed at once. -1 (errno set) when none can be made there.
int file_anonimo(const std::string& cartella);
// Whether a file could be made in the folder for them just now (a full disk aside, met while writing), and the error
// when not: said on stderr when none can be made, the first time too, and when they can again, since while none can
// be made large bodies and snapshots are held in memory.
void segnala_cartella(bool riuscito, int errore);

}  // namespace tessivar::servizio
