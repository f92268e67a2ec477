#pragma once
// The HTTP/1.1 side of the sync server (Boost.Beast): keep-alive connections, size-capped bodies, the endpoints
// run on a blocking pool, and the server-sent event streams of "/v1/eventi".
#include "servizio/bacheca.hpp"
#include "servizio/servizio.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace tessivar::servizio {

inline constexpr std::chrono::seconds intervallo_commento{25};  // a comment line on every quiet stream

struct Ascolto {
    std::string host = "127.0.0.1";
    unsigned short porta = 8787;  // 0: any free one
    // Open at once. At the cap (or out of descriptors), once a new client is queued, one connection makes room: one
    // that drains a refused body, else the one that has waited longest (a second at least) for a request's head,
    // else a request waiting for a place among its account's (answered 429), else the oldest snapshot answer of the
    // account writing the most (when it writes two or more); else the new one waits for a close. Never more than the
    // descriptor limit (raised to its hard value at start-up) leaves room for.
    std::size_t connessioni_massime = 10000;
    // On SIGTERM or SIGINT, how long requests in flight have to finish and be answered before the connections still
    // open are closed (long enough for a loaded machine to commit and answer the uploads it has let in); what runs on
    // after that has 10 s more, then the process exits with status 1.
    std::chrono::milliseconds attesa_arresto{30000};
    // Memory promised at once to request bodies and their parsing, all accounts together (one account: half).
    std::size_t memoria_richieste = std::size_t{512} << 20;
    // Disk that request bodies and snapshots may hold at once in the temporary folder, all accounts together (one
    // account: half). A body that finds none, or a full folder, comes into memory within `memoria_richieste`.
    std::size_t disco_richieste = std::size_t{1024} << 20;
};

// Listens, calls `pronto` with the port, and serves until SIGINT or SIGTERM, then stops as `Ascolto` says. Answers
// the process exit code.
int servi(Servizio& servizio, Bacheca& bacheca, const Ascolto& ascolto, const std::function<void(unsigned short)>& pronto);

}  // namespace tessivar::servizio
