#pragma once
// The serial side of local connections: the settings of a record, the opening of a serial session and the line
// signals of an open one.
#include "motori/seriale/porta.hpp"
#include "nucleo/lib/errore_comando.hpp"
#include "nucleo/lib/errore_seriale.hpp"
#include "nucleo/lib/esito.hpp"
#include "nucleo/lib/invocazione.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <variant>

namespace tessivar::nucleo {

class GestoreComandi;
struct StatoApp;
struct ApriLocale;

// `modulo` for a wrong shape, `seriale` with its detail for settings the port cannot take.
EsitoComando<seriale::ImpostazioniSeriale> leggi_impostazioni_seriale(const nlohmann::json& record);

// The serial steps of term_apri_locale: open the port on the blocking pool, start the link, register the session.
boost::asio::awaitable<Esito> apri_seriale(StatoApp& stato, const nlohmann::json& record, const ApriLocale& richiesta,
                                           std::shared_ptr<Canale> canale);

// Routes seriale_segnale.
void registra_segnale_seriale(GestoreComandi& gestore);

}  // namespace tessivar::nucleo
