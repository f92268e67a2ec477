#pragma once
// Inside the SSH module only: opening a session channel on one session of a tree (a terminal, a subsystem, a
// command). The channel then belongs to the tree and is run by its driver: its bytes go to an UscitaCanale on the
// driver thread, standard output and standard error in the order they arrived.
#include "motori/ssh/driver.hpp"
#include "motori/ssh/errore_ssh.hpp"
#include "motori/ssh/uscita_canale.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace tessivar::ssh::interno {

// One request made on the opened channel (a pseudo-terminal, a shell, a subsystem, a command): libssh's answer,
// SSH_AGAIN to be asked again on the next pass.
using RichiestaCanale = std::function<int(ssh_channel)>;

// Right after a channel's confirmation: widens its receive window to 2,097,152 bytes while nothing has arrived on it
// yet (libssh 0.10 opens every channel with 64,000). The answer is the standard output that came in meanwhile.
std::vector<std::uint8_t> allarga_finestra(ssh_channel canale);

// Opens a session channel on session `indice`, makes `richieste` in order and adds it to the tree, whose read buffer
// grows to at least `buffer_minimo`; the channel's id in the tree, or the library's text as a connection failure.
boost::asio::awaitable<Esito<std::uint64_t>> apri_canale_sessione(std::shared_ptr<Driver> driver, std::size_t indice,
                                                                  std::vector<RichiestaCanale> richieste,
                                                                  UscitaCanale uscita, std::size_t buffer_minimo = 0);

}  // namespace tessivar::ssh::interno
