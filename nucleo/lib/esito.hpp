#pragma once
// The outcome of a command body: a JSON answer (null when built empty) or an ErroreComando.
#include "motori/runtime/risultato.hpp"
#include "nucleo/lib/errore_comando.hpp"

#include <nlohmann/json.hpp>

namespace tessivar::nucleo {

using Esito = runtime::Risultato<nlohmann::json, ErroreComando>;
// A step of a command that gives a value on the way to the answer, or the command's error.
template <class T>
using EsitoComando = runtime::Risultato<T, ErroreComando>;

}  // namespace tessivar::nucleo
