#pragma once
// Inside the SSH module only: the session channels that carry SFTP, opened on the target session of a tree and run
// by its driver like terminal channels (the channel's bytes go to an UscitaCanale on the driver thread).
#include "motori/ssh/driver.hpp"
#include "motori/ssh/errore_ssh.hpp"
#include "motori/ssh/uscita_canale.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessivar::ssh::interno {

// A session channel on session `indice` with the subsystem `nome` requested; the channel's id in the tree, or
// the library's text as a connection failure.
boost::asio::awaitable<Esito<std::uint64_t>> apri_canale_sottosistema(std::shared_ptr<Driver> driver,
                                                                      std::size_t indice, std::string nome,
                                                                      UscitaCanale uscita);
// True once libssh took every byte; false when the channel has ended.
boost::asio::awaitable<bool> scrivi_canale(std::shared_ptr<Driver> driver, std::uint64_t id,
                                           std::vector<std::uint8_t> byte);
// Queues `byte` behind the channel's earlier writes and returns at once; `fatto` is called on the driver thread
// with true once libssh took every byte, with false when the channel ended first; then `restituisci`, when given,
// takes the buffer back after a write that went out whole.
void accoda_canale(const std::shared_ptr<Driver>& driver, std::uint64_t id, std::vector<std::uint8_t> byte,
                   std::function<void(bool)> fatto, Restituzione restituisci = {});
// Sends EOF and closes the channel, once the writes queued before it went out; the output's end follows once the
// server closes too. Does not wait.
void termina_canale(const std::shared_ptr<Driver>& driver, std::uint64_t id);

}  // namespace tessivar::ssh::interno
