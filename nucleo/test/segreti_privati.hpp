#pragma once
// One private Secret Service per test process, started on first use (before the first D-Bus call).
#include "prove/segreti.hpp"

#include <libsecret/secret.h>

namespace tessivar::nucleo::prova {

inline prove::ServizioSegreti& segreti_privati() {
    static prove::ServizioSegreti servizio;
    return servizio;
}

// After the daemon was restarted libsecret's shared connection points at a service that no longer exists.
inline void riavvia_portachiavi() {
    segreti_privati().avvia_portachiavi();
    secret_service_disconnect();
}

}  // namespace tessivar::nucleo::prova
