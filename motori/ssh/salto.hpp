#pragma once
// Inside the SSH module only: setting up one element of a chain (handshake under its deadline, host-key verdict,
// authentication) on a stream the chain already has.
#include "motori/ssh/connessione.hpp"
#include "motori/ssh/driver.hpp"

#include <memory>

namespace tessivar::ssh::interno {

// The stream (taken over) becomes session number `indice` of the driver's tree; `salto` marks a jump host.
asio::awaitable<EsitoVuoto> apri_salto(const std::shared_ptr<Driver>& driver, std::size_t indice, Descrittore& stream,
                                       Salto& hop, HostNoti& host_noti, bool salto,
                                       const Scadenze& scadenze);

}  // namespace tessivar::ssh::interno
