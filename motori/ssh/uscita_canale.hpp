#pragma once
// Where a terminal channel's output goes. Both callbacks run on the connection's driver thread, must not block,
// and must be safe to call from there (the application's session queue is).
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace tessivar::ssh {

struct UscitaCanale {
    // stdout and stderr, in arrival order. Answering false pauses reading the channel (the SSH window then slows
    // the server) until the writing side's `riprendi`.
    std::function<bool(std::vector<std::uint8_t>)> dati;
    std::function<void(std::optional<std::uint32_t>)> fine;  // once, last: the exit status when one came
    // False for a subsystem, whose protocol is standard output alone: standard error (a server's log lines) is then
    // read and dropped instead of being mixed into it.
    bool errore_standard = true;
    // True: each piece is handed over from libssh's data callback as it arrives, whenever nothing older waits and
    // reading is not paused, so output that came just before a lost connection still reaches `dati` (libssh 0.10
    // refuses reads once its session has failed). False: it is read in the driver's pass, in large reads, which
    // is what keeps a wide receive window for a channel that wants one (SFTP).
    bool all_arrivo = false;
};

}  // namespace tessivar::ssh
