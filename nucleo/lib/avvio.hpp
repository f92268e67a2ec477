#pragma once
#include "nucleo/lib/esito.hpp"
#include "nucleo/lib/stato.hpp"

#include <boost/asio/awaitable.hpp>

namespace tessivar::nucleo {

class GestoreComandi;

// The page's first call after every load: closes what an earlier load left open (terminal sessions, then what each
// part's state holds open) and answers {benvenuto, errore, lingua, prove, sistema, versione}. Never fails.
boost::asio::awaitable<nlohmann::json> avvio(StatoApp& s);

void registra_comandi_avvio(GestoreComandi& gestore);

}  // namespace tessivar::nucleo
