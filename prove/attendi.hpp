#pragma once
// Waiting on a condition in tests: polled until it holds, bounded only by a guard against a hang far beyond any
// busy machine's delay, never by a pace tuned to a quiet one.
#include <chrono>
#include <thread>

namespace tessivar::prove {

inline constexpr std::chrono::seconds guardia_attesa{120};

// True once `condizione()` holds; false only when the guard ran out first.
template <class F>
bool attendi_che(F condizione, std::chrono::milliseconds guardia = guardia_attesa) {
    const auto fine = std::chrono::steady_clock::now() + guardia;
    while (!condizione()) {
        if (std::chrono::steady_clock::now() > fine) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace tessivar::prove
