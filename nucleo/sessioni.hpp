#pragma once
// The terminal session registry as the application state holds it: sessions by id, ids from 1.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace tessivar::nucleo {

// A registered terminal session; the terminal-session code defines what it holds.
class Sessione {
public:
    virtual ~Sessione() = default;
    // Closes the transport and waits until the session's tasks have ended.
    virtual boost::asio::awaitable<void> chiudi() = 0;
};

class RegistroSessioni {
public:
    std::uint32_t prossimo_id() { return ++contatore_; }

    void inserisci(std::uint32_t id, std::shared_ptr<Sessione> sessione) {
        std::lock_guard lock(mutex_);
        mappa_[id] = std::move(sessione);
    }
    std::shared_ptr<Sessione> trova(std::uint32_t id) {
        std::lock_guard lock(mutex_);
        auto it = mappa_.find(id);
        return it == mappa_.end() ? nullptr : it->second;
    }
    std::shared_ptr<Sessione> togli(std::uint32_t id) {
        std::lock_guard lock(mutex_);
        auto it = mappa_.find(id);
        if (it == mappa_.end()) return nullptr;
        auto s = std::move(it->second);
        mappa_.erase(it);
        return s;
    }
    // Takes every session out, leaving the map empty.
    std::vector<std::shared_ptr<Sessione>> svuota() {
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<Sessione>> tutte;
        for (auto& [id, s] : mappa_) tutte.push_back(std::move(s));
        mappa_.clear();
        return tutte;
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::uint32_t, std::shared_ptr<Sessione>> mappa_;
    std::atomic<std::uint32_t> contatore_{0};
};

}  // namespace tessivar::nucleo
