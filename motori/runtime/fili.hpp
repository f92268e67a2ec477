#pragma once
// Threads of their own for long waits (a transfer that may stay silent for minutes, a file dialog the user keeps
// open): they never hold a thread of the shared blocking pool, so a handful of them cannot stall key derivations or
// the credential store. Each job receives a stop token, requested when the owner stops; the owner joins them all.
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

namespace tessivar::runtime {

namespace asio = boost::asio;

class FiliPropri {
public:
    FiliPropri() = default;
    ~FiliPropri() { ferma(); }
    FiliPropri(const FiliPropri&) = delete;
    FiliPropri& operator=(const FiliPropri&) = delete;

    // Starts `lavoro` on a new thread; after ferma it runs at once with its token already stopped.
    void avvia(std::function<void(std::stop_token)> lavoro);
    // Requests every job's stop and joins them all; later jobs find their token stopped.
    void ferma();
    // Threads started and not yet joined (finished ones are joined on the next start).
    std::size_t vivi();

private:
    struct Filo {
        std::thread filo;
        std::shared_ptr<std::atomic<bool>> finito;
    };
    void raccogli_finiti();

    std::mutex mutex_;
    std::stop_source fermo_;
    std::list<Filo> fili_;
};

// Runs `f(stop_token)` on a thread of its own and resumes the caller on its executor with f's result; an exception
// thrown by `f` is rethrown in the caller. Not a coroutine itself, for the reason given at in_bloccante.
template <class F>
asio::awaitable<std::invoke_result_t<F, std::stop_token>> in_filo_proprio(FiliPropri& fili, F f) {
    using R = std::invoke_result_t<F, std::stop_token>;
    static_assert(std::is_default_constructible_v<R>, "in_filo_proprio: the result type needs a default value");
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
        [&fili](auto gestore, F f) {
            auto stato = std::make_shared<std::pair<decltype(gestore), F>>(std::move(gestore), std::move(f));
            fili.avvia([stato](std::stop_token fermo) {
                std::exception_ptr e;
                R r{};
                try {
                    r = stato->second(fermo);
                } catch (...) {
                    e = std::current_exception();
                }
                auto ex = asio::get_associated_executor(stato->first);
                asio::dispatch(ex, [stato, e, r = std::move(r)]() mutable { std::move(stato->first)(e, std::move(r)); });
            });
        },
        asio::use_awaitable, std::move(f));
}

}  // namespace tessivar::runtime
