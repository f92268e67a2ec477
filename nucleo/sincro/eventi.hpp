#pragma once
// The server's event stream: while a user is signed in and that user's vault key is in the credential store, one
// long GET "/v1/eventi" (server-sent events) on a thread of its own, whose "novita" events wake the synchronisation
// loop; reconnects with a growing pause (also when the answer's head or the server's comments do not come in time,
// Sincro::LimitiEventi), ends at once on sign-out or device loss, and forgets this device when the server refuses
// it. The task ends when the engine stops (Sincro::ascolta_eventi). Here: the reader of the stream's lines.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tessivar::nucleo {

// The event-stream reader: lines in, a counter out for each complete "novita" event with a readable counter.
class LettoreEventi {
public:
    explicit LettoreEventi(std::function<void(std::uint64_t)> novita) : novita_(std::move(novita)) {}
    // False when the line buffer passed its limit (the stream is then over).
    bool aggiungi(std::string_view byte);

private:
    void riga(std::string testo);
    std::function<void(std::uint64_t)> novita_;
    std::string buffer_;
    std::string evento_;
    std::string dati_;
};

}  // namespace tessivar::nucleo
