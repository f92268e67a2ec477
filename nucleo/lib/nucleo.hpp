#pragma once
// The core as a carrier (the window shell or the headless driver) sees it: set up once, then fed invocations from
// any thread. Invocations are taken in arrival order by one delivery thread of the core: synchronous commands run
// there, asynchronous ones are spawned from there onto the runtime.
#include "motori/runtime/runtime.hpp"
#include "nucleo/lib/comandi.hpp"
#include "nucleo/lib/invocazione.hpp"
#include "nucleo/lib/stato.hpp"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tessivar::nucleo {

class Nucleo {
public:
    explicit Nucleo(Applicazione& app);
    ~Nucleo();
    Nucleo(const Nucleo&) = delete;
    Nucleo& operator=(const Nucleo&) = delete;

    // The set-up hook: finds the archive, builds the services (a failed archive becomes the start-up error text)
    // and the state. Answers an error only when the application data folder cannot be determined.
    std::optional<std::string> imposta_app();

    // Queues one call of the page. Names the core does not handle are refused with "Command <name> not found".
    void invoca(Invocazione invocazione);

    StatoApp& stato() { return *stato_; }
    runtime::Runtime& runtime() { return runtime_; }

private:
    void consegna();

    Applicazione& app_;
    runtime::Runtime runtime_;
    GestoreComandi gestore_;
    std::unique_ptr<StatoApp> stato_;

    std::mutex mutex_;
    std::condition_variable arrivo_;
    std::deque<Invocazione> coda_;
    bool fine_ = false;
    std::thread consegna_;
};

}  // namespace tessivar::nucleo
