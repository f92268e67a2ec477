/*
 * Makes nameless temporary files and reports when the folder starts or stops taking them. The
 * caller owns the descriptor and passes the outcome to `segnala_cartella`, with errno as the
 * failed open left it.
 */
#include "servizio/file_anonimi.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tessivar::servizio {

std::string cartella_temporanea() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset, else paths would start at the root.
    return tmp && *tmp ? tmp : "/var/tmp";
}

int file_anonimo(const std::string& cartella) {
    int fd = ::open(cartella.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // Only errors that can mean O_TMPFILE is unsupported lead to the named file.
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    std::string modello = cartella + "/tessivar-sync-XXXXXX";
    fd = ::mkostemp(modello.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(modello.c_str());
    return fd;
}

void segnala_cartella(bool riuscito, int errore) {
    // 0: not known yet; 1: files can be made; else the error that kept the last one from being made, plus 2.
    static std::atomic<int> stato{0};
    // Adding 2 keeps errors clear of both markers: error 1 is stored as 3.
    int nuovo = riuscito ? 1 : errore + 2;
    // One atomic swap, so threads meeting the same change report it once.
    auto prima = stato.exchange(nuovo);
    if (prima == nuovo) return;
    if (riuscito && prima != 0) {
        std::fprintf(stderr, "tessivar-sync: temporary files can be made in %s\n", cartella_temporanea().c_str());
    } else if (!riuscito) {
        std::fprintf(stderr, "tessivar-sync: no temporary file can be made in %s (%s): large request bodies and "
                             "snapshots are held in memory, within the memory budget\n",
                     cartella_temporanea().c_str(), std::strerror(errore));
    }
}

}  // namespace tessivar::servizio
