#pragma once
// The asynchronous runtime: one io_context run by a pool of worker threads for coroutines (and one more worker for the
// sync server's work: its large answers, the sync loop, the event stream), a separate pool for
// short blocking work (credential store, Argon2id, key files, local files, serial lines), and threads of their own
// for long waits (HTTP transfers, file dialogs; see fili.hpp). Beside them only threads that own a blocking loop of
// their own: each SSH connection tree's driver, a serial line's reader, the agent and external-signer proxies, the
// core's delivery of invocations. The workers run concurrently: a task that races awaitables or is woken from other
// threads runs on a strand of its own (a `Filo`, filo.hpp).
#include "motori/runtime/fili.hpp"
#include "motori/runtime/filo.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessivar::runtime {

namespace asio = boost::asio;

class Runtime {
public:
    // workers 0 means the machine's hardware threads, at least 2.
    explicit Runtime(std::size_t workers = 0, std::size_t bloccanti = 8);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor() { return contesto_.get_executor(); }
    // A new strand of the workers: where a session's, a connection's or a command's tasks run.
    Filo nuovo_filo() { return Filo::nuovo(executor()); }
    // A new strand of the one worker kept for the sync server's work: the commands that may read its large answers
    // (a snapshot, a long device list, tens of MiB in many small pieces), the sync loop and the event stream. What
    // they leave in the allocator's heap after an answer is freed stays in that one thread's heap, which the next
    // large answer reuses, rather than in the heap of whichever worker ran it, one more each time.
    Filo nuovo_filo_sincro() { return Filo::nuovo(sincro_.get_executor()); }
    asio::io_context& contesto() { return contesto_; }
    asio::thread_pool& pool_bloccante() { return bloccante_; }
    FiliPropri& fili() { return fili_; }

    // Asks the long waits to stop and joins them, then stops the workers and the blocking pool at once: work queued
    // and not yet started is dropped, and the call returns when the work under way has returned. Used by tests and
    // at process end.
    void ferma();

private:
    asio::io_context contesto_;
    asio::executor_work_guard<asio::io_context::executor_type> lavoro_;
    asio::io_context sincro_{1};
    asio::executor_work_guard<asio::io_context::executor_type> lavoro_sincro_;
    std::thread worker_sincro_;
    asio::thread_pool bloccante_;
    std::vector<std::thread> workers_;
    FiliPropri fili_;
};

// Runs `f` on the blocking pool and resumes the caller on its own executor with f's result. An exception thrown by
// `f` is rethrown in the caller: the pool thread hands it over and keeps no copy, so it is released on the caller's
// side (ThreadSanitizer cannot see the reference count inside libstdc++, and took a release on the pool thread for
// a race). Not a coroutine itself: with g++ 12 a coroutine (or co_spawn) that takes a function object with
// non-trivial captures by value destroys those captures twice.
template <class F>
asio::awaitable<std::invoke_result_t<F>> in_bloccante(asio::thread_pool& pool, F f) {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
        return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
            [&pool](auto gestore, F f) {
                asio::post(pool, [g = std::move(gestore), f = std::move(f)]() mutable {
                    std::exception_ptr e;
                    try {
                        f();
                    } catch (...) {
                        e = std::current_exception();
                    }
                    auto ex = asio::get_associated_executor(g);
                    asio::dispatch(ex, [g = std::move(g), e = std::move(e)]() mutable { std::move(g)(std::move(e)); });
                });
            },
            asio::use_awaitable, std::move(f));
    } else {
        static_assert(std::is_default_constructible_v<R>, "in_bloccante: the result type needs a default value");
        return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
            [&pool](auto gestore, F f) {
                asio::post(pool, [g = std::move(gestore), f = std::move(f)]() mutable {
                    std::exception_ptr e;
                    R r{};
                    try {
                        r = f();
                    } catch (...) {
                        e = std::current_exception();
                    }
                    auto ex = asio::get_associated_executor(g);
                    asio::dispatch(ex, [g = std::move(g), e = std::move(e), r = std::move(r)]() mutable {
                        std::move(g)(std::move(e), std::move(r));
                    });
                });
            },
            asio::use_awaitable, std::move(f));
    }
}

}  // namespace tessivar::runtime
