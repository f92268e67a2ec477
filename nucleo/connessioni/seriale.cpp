#include "nucleo/connessioni/seriale.hpp"

#include "motori/seriale/porte.hpp"
#include "nucleo/lib/comandi.hpp"

namespace tessivar::nucleo {

void registra_comandi_seriale(GestoreComandi& gestore) {
    // Never fails: an enumeration that fails lists no port.
    gestore.registra("porte_seriali", CorpoSincrono([](Contesto&) {
        return Esito(nlohmann::json(seriale::elenca_porte().value_or(std::vector<std::string>{})));
    }));
}

}  // namespace tessivar::nucleo
