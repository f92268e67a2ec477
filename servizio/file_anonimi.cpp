#include "servizio/file_anonimi.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tessivar::servizio {

std::string cartella_temporanea() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/var/tmp";
}

int file_anonimo(const std::string& cartella) {
    int fd = ::open(cartella.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    std::string modello = cartella + "/tessivar-sync-XXXXXX";
    fd = ::mkostemp(modello.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(modello.c_str());
    return fd;
}

}  // namespace tessivar::servizio
