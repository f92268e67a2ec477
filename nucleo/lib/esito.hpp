#pragma once
// The outcome of a command body: a JSON answer or an ErroreComando.
#include "nucleo/lib/errore_comando.hpp"

#include <nlohmann/json.hpp>

#include <utility>
#include <variant>

namespace tessivar::nucleo {

class Esito {
public:
    Esito() : valore_(nlohmann::json(nullptr)) {}
    Esito(nlohmann::json valore) : valore_(std::move(valore)) {}
    Esito(ErroreComando errore) : valore_(std::move(errore)) {}

    bool ok() const { return std::holds_alternative<nlohmann::json>(valore_); }
    const nlohmann::json& valore() const { return std::get<nlohmann::json>(valore_); }
    const ErroreComando& errore() const { return std::get<ErroreComando>(valore_); }

private:
    std::variant<nlohmann::json, ErroreComando> valore_;
};

}  // namespace tessivar::nucleo
