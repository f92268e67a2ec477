#pragma once
// The serial engine's failures as the page receives them: the code with the engine's text as `dettaglio`. Shared by
// the record check of the model and the serial sessions.
#include "motori/seriale/porta.hpp"
#include "nucleo/lib/errore_comando.hpp"

#include <string>

namespace tessivar::nucleo {

ErroreComando errore_seriale(std::string codice, const seriale::ErroreSeriale& e);

}  // namespace tessivar::nucleo
