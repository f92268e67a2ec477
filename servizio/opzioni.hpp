#pragma once
// The command line of tessivar-sync: the server's settings, and the operator's commands ("admin").
#include "servizio/http.hpp"
#include "servizio/servizio.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tessivar::servizio {

struct OpzioniServer {
    Ascolto ascolto;
    std::string archivio = "sqlite:tessivar-sync.db";
    Impostazioni impostazioni;
};

// None (with the reason in `motivo`) when the arguments are not valid.
std::optional<OpzioniServer> leggi_opzioni(const std::vector<std::string>& argomenti, std::string& motivo);

// "admin --archivio X COMMAND ACCOUNT [VALUE]": runs one operator command; answers the exit code.
int amministra(const std::vector<std::string>& argomenti);

extern const char* const uso;

}  // namespace tessivar::servizio
