#pragma once
// The account as the rest of the core sees it: built once per set of services, restored at start-up (then the
// event `account`), and the commands `account_stato`, `account_accedi`, `account_esci`.
#include "nucleo/account/account.hpp"
#include "nucleo/lib/comandi.hpp"

#include <memory>

namespace tessivar::nucleo {

// The account of this build's provider, opening URLs through the shell's opener.
std::shared_ptr<Account> crea_account(StatoApp& s, Applicazione& app);
// Spawns the restore on a strand of its own; it emits `account` (null) once, when it ends.
void avvia_ripristino_accesso(StatoApp& s, Applicazione& app, std::shared_ptr<Account> account);

void registra_comandi_account(GestoreComandi& gestore);

}  // namespace tessivar::nucleo
