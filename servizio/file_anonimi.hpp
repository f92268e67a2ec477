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

}  // namespace tessivar::servizio
