#pragma once
// What a link hands to its session, collected for the test's thread (the Telnet and serial link tests), and a poll
// for a condition that the link's own threads make true.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessivar::prove {

// Polls `condizione` every 2 ms until it holds or `limite` passes (by default a guard against a hang, not a pace).
inline bool attendi(const std::function<bool()>& condizione, std::chrono::milliseconds limite = std::chrono::seconds(60)) {
    const auto fine = std::chrono::steady_clock::now() + limite;
    while (!condizione()) {
        if (std::chrono::steady_clock::now() > fine) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The bytes received in order and every end with its reason; read `ricevuti` under `mutex`.
struct RaccoltaUscita {
    void ricevi(const std::vector<std::uint8_t>& byte) {
        std::lock_guard lock(mutex);
        ricevuti.insert(ricevuti.end(), byte.begin(), byte.end());
    }
    void finisci(std::optional<std::string> m) {
        std::lock_guard lock(mutex);
        ++fini;
        motivo = std::move(m);
    }
    int quante_fini() {
        std::lock_guard lock(mutex);
        return fini;
    }
    std::mutex mutex;
    std::vector<std::uint8_t> ricevuti;
    int fini = 0;
    std::optional<std::string> motivo;
};

}  // namespace tessivar::prove
