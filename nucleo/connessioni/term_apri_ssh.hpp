#pragma once
// term_apri_ssh: a saved machine opens as an SSH terminal session. The command never asks anything itself: a host
// key never seen or changed, a missing password or passphrase come back as error codes the page asks about.
#include "motori/ssh/ricezione_canale.hpp"
#include "nucleo/sessioni/sessioni.hpp"

#include <boost/asio/awaitable.hpp>

namespace tessivar::nucleo {

class GestoreComandi;

// Moves what the server sends into the session's messages, waiting while the screen task is behind (the SSH window
// then holds the server back), and last the end event with the exit status.
boost::asio::awaitable<void> pompa_canale(ssh::RicezioneCanale ricezione, MittenteMessaggi messaggi);

void registra_comandi_ssh(GestoreComandi& gestore);

}  // namespace tessivar::nucleo
