#pragma once
// Shared by the runtime's tests of where work continues: how often the process's threads have gone to sleep (a
// worker woken with nothing to run wakes and sleeps again, once each time), and keeping the calling worker busy.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace tessivar::runtime::prova {

inline long sonni_dei_thread() {
    long totale = 0;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream stato(t.path() / "status");
        for (std::string riga; std::getline(stato, riga);)
            if (riga.rfind("voluntary_ctxt_switches:", 0) == 0) totale += std::stol(riga.substr(24));
    }
    return totale;
}

inline void occupa(std::chrono::microseconds durata) {
    const auto fine = std::chrono::steady_clock::now() + durata;
    while (std::chrono::steady_clock::now() < fine) {
    }
}

}  // namespace tessivar::runtime::prova
