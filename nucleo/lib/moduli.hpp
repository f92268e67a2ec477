#pragma once
// The typed arguments of four commands, read from the page's JSON before the body runs. The readers judge form
// and type only (the body judges the meaning) and word their refusals as the JSON reader does.
#include "nucleo/lib/argomenti.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessivar::nucleo {

struct ModuloMacchina {
    std::optional<std::string> id;
    std::string name;
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    std::string authMethod;
    std::optional<std::string> password;
    std::optional<std::string> sshKeyId;
    std::optional<std::string> group;
    std::vector<std::string> fallbackHosts;
    std::optional<std::string> jumpHostProfileId;
};

struct ModuloSnippet {
    std::optional<std::string> id;
    std::string name;
    std::string command;
    std::optional<std::string> group;
};

// Sizes a screen can show. The page's request carries 32-bit sizes; a session built from 0 columns, or from
// billions of cells, would break or exhaust memory, so the readers clamp what they read.
inline constexpr std::uint32_t colonne_minime = 2;
inline constexpr std::uint32_t colonne_massime = 1000;
inline constexpr std::uint32_t righe_minime = 1;
inline constexpr std::uint32_t righe_massime = 500;

// A size within those limits: what an open and a resize both give the session and tell the remote side.
inline std::pair<std::uint16_t, std::uint16_t> limita_dimensioni(std::uint32_t colonne, std::uint32_t righe) {
    return {static_cast<std::uint16_t>(std::clamp(colonne, colonne_minime, colonne_massime)),
            static_cast<std::uint16_t>(std::clamp(righe, righe_minime, righe_massime))};
}

struct Richiesta {
    std::string macchina;
    std::uint32_t colonne = 80;
    std::uint32_t righe = 24;
    std::map<std::string, std::string> accettate;  // "host:port" -> accepted fingerprint
    std::optional<std::string> segreto;
};

struct ApriLocale {
    std::string id;
    std::uint16_t colonne = 0;
    std::uint16_t righe = 0;
    bool accettoInChiaro = false;
};

LetturaModulo leggi_modulo_macchina(const nlohmann::json& valore);
LetturaModulo leggi_modulo_snippet(const nlohmann::json& valore);
LetturaModulo leggi_richiesta(const nlohmann::json& valore);
LetturaModulo leggi_apri_locale(const nlohmann::json& valore);

// Registers the four readers under the names the command table uses.
class GestoreComandi;
void registra_lettori_moduli(GestoreComandi& gestore);

}  // namespace tessivar::nucleo
