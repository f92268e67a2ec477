/*
 * Runs jobs on threads of their own and keeps the handles in a list under `mutex_`. A job sets its
 * `finito` flag last, so a later `avvia` or `vivi` can join it with almost no wait.
 */
#include "motori/runtime/fili.hpp"

namespace tessivar::runtime {

void FiliPropri::raccogli_finiti() {
    for (auto it = fili_.begin(); it != fili_.end();) {
        if (it->finito->load()) {
            it->filo.join();
            it = fili_.erase(it);
        } else {
            ++it;
        }
    }
}

void FiliPropri::avvia(std::function<void(std::stop_token)> lavoro) {
    std::unique_lock lock(mutex_);
    if (fermo_.stop_requested()) {
        lock.unlock();
        lavoro(fermo_.get_token());
        return;
    }
    raccogli_finiti();
    auto finito = std::make_shared<std::atomic<bool>>(false);
    auto token = fermo_.get_token();
    fili_.push_back({std::thread([lavoro = std::move(lavoro), token, finito] {
                         lavoro(token);
                         finito->store(true);
                     }),
                     finito});
}

void FiliPropri::ferma() {
    std::list<Filo> da_unire;
    {
        std::lock_guard lock(mutex_);
        fermo_.request_stop();
        da_unire.swap(fili_);
    }
    // Joined with the mutex released, so a stopping job that calls `avvia` or `vivi` does not
    // deadlock.
    for (auto& f : da_unire) f.filo.join();
}

std::size_t FiliPropri::vivi() {
    std::lock_guard lock(mutex_);
    raccogli_finiti();
    return fili_.size();
}

}  // namespace tessivar::runtime
