/*
 * Turns an `ErroreSeriale` into the page's error shape, keeping the caller's code.
 */
#include "nucleo/lib/errore_seriale.hpp"

namespace tessivar::nucleo {

ErroreComando errore_seriale(std::string codice, const seriale::ErroreSeriale& e) {
    return errore_con_dettaglio(std::move(codice), e.messaggio());
}

}  // namespace tessivar::nucleo
