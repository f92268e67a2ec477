#pragma once
// The outcome of a command body: a JSON answer (null when built empty) or an ErroreComando.
#include "motori/runtime/risultato.hpp"
#include "nucleo/lib/errore_comando.hpp"

#include <nlohmann/json.hpp>

namespace tessivar::nucleo {

using Esito = runtime::Risultato<nlohmann::json, ErroreComando>;

}  // namespace tessivar::nucleo
