#pragma once
// From saved machines to connection plans: the candidate hosts of a machine in the order they are tried, the
// authentication of each hop, the jump-host chain, and the page codes of every SSH failure.
#include "motori/ssh/errore_ssh.hpp"
#include "motori/ssh/piano.hpp"
#include "nucleo/lib/errore_comando.hpp"
#include "nucleo/lib/esito.hpp"
#include "nucleo/lib/moduli.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tessivar::nucleo {

ErroreComando errore_per_ui(ssh::ErroreSsh errore);

// The `dati` of the first record of that kind and id, or nothing; called with the archive lock held.
using TrovaDati = std::function<const nlohmann::json*(std::string_view tipo, std::string_view id)>;

struct HostCandidato {
    std::string host;
    std::uint16_t porta = 22;
    bool operator==(const HostCandidato&) const = default;
};

// One host text ("srv", "srv:2222", "[fe80::1]:2200", "fe80::1") with the machine's port as the default.
HostCandidato leggi_host(std::string_view testo, std::uint16_t porta_predefinita);

// The main host, the last good host when it is one of the fallback hosts (after the main host, or before it when
// `mainHostFirst` is false), then the other fallback hosts. Never empty.
std::vector<HostCandidato> elenco_host(const nlohmann::json& dati);

// The machine's `port` when it lies in 1..65535, else 22.
std::uint16_t porta_profilo(const nlohmann::json& dati);

std::optional<std::string> impronta_accettata(const Richiesta& richiesta, const std::string& host,
                                              std::uint16_t porta);

EsitoComando<ssh::Autenticazione> autenticazione_profilo(const TrovaDati& trova,
                                                         const nlohmann::json& dati,
                                                         const std::optional<std::string>& segreto);

// The plan for one candidate host: the jump chain (at most 5 hops, no cycle) and the target, each with its
// authentication and accepted fingerprint.
EsitoComando<ssh::PianoConnessione> piano_connessione(const TrovaDati& trova,
                                                      const Richiesta& richiesta,
                                                      const HostCandidato& host,
                                                      std::shared_ptr<ssh::HostNoti> host_noti);

}  // namespace tessivar::nucleo
