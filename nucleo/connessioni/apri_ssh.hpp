#pragma once
// Opening an SSH terminal on a machine's candidate hosts: each host gets a fresh plan and a connect chain, then a
// session channel with a pseudo-terminal and a shell; only a connection failure moves on to the next host.
#include "motori/ssh/connessione.hpp"
#include "nucleo/connessioni/connessioni.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <utility>
#include <variant>
#include <vector>

namespace tessivar::nucleo {

struct TerminaleSsh {
    ssh::SessioneSsh sessione;
    ssh::CanaleTerminale canale;  // the writing side; the output goes to the host's UscitaCanale
};

// The chain, then the session channel with "xterm-256color" of the plan's size and a shell. A refused channel or
// request is a connection failure (the library's text); the chain is then released without a disconnect.
boost::asio::awaitable<ssh::Esito<TerminaleSsh>> apri_terminale(ssh::PianoConnessione piano, ssh::UscitaCanale uscita);

using PianoPerHost = std::function<std::variant<ssh::PianoConnessione, ErroreComando>(const HostCandidato&)>;
using UscitaPerHost = std::function<ssh::UscitaCanale()>;

// The first host that opens; a plan error or any SSH failure but `Connessione` ends the walk at once; when every
// host failed to connect, the last host's error.
boost::asio::awaitable<std::variant<TerminaleSsh, ErroreComando>> apri_sui_candidati(std::vector<HostCandidato> host,
                                                                                     PianoPerHost piano,
                                                                                     UscitaPerHost uscita);

}  // namespace tessivar::nucleo
