#pragma once
// The HTTP/1.1 side of the sync server (Boost.Beast): keep-alive connections, size-capped bodies, the endpoints
// run on a blocking pool, and the server-sent event streams of "/v1/eventi".
#include "servizio/bacheca.hpp"
#include "servizio/servizio.hpp"

#include <functional>
#include <string>

namespace tessivar::servizio {

inline constexpr std::chrono::seconds intervallo_commento{25};  // a comment line on every quiet stream

// Listens on host:porta (porta 0: any free one), calls `pronto` with the port, and serves until SIGINT or SIGTERM.
// Answers the process exit code.
int servi(Servizio& servizio, Bacheca& bacheca, const std::string& host, unsigned short porta,
          const std::function<void(unsigned short)>& pronto);

}  // namespace tessivar::servizio
