#pragma once
// The serial engine's failures as the page receives them: the core's text as `dettaglio` and, beside it, the kind
// and its values as `causa`, which the page words in its own language. Shared by the record check of the model and
// the serial sessions.
#include "motori/seriale/porta.hpp"
#include "nucleo/lib/errore_comando.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace tessivar::nucleo {

// {"codice": "seriale_<kind>" or "sessione_chiusa", its values}.
nlohmann::json causa_seriale(const seriale::ErroreSeriale& e);
// The code with the core's text as `dettaglio` and the failure as `causa`.
ErroreComando errore_seriale(std::string codice, const seriale::ErroreSeriale& e);

}  // namespace tessivar::nucleo
