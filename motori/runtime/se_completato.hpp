#pragma once
// Awaiting a job of the blocking pool whose failure the caller treats as one more outcome, not as an exception.
#include "motori/runtime/runtime.hpp"

#include <exception>
#include <utility>

namespace tessivar::runtime {

// The result of `lavoro`, or `altrimenti` when the job did not complete (it threw). Pass named arguments when the
// call sits inside a co_await: g++ 12 destroys a temporary there twice.
template <class R>
asio::awaitable<R> se_completato(asio::awaitable<R> lavoro, R altrimenti) {
    R esito = std::move(altrimenti);
    try {
        esito = co_await std::move(lavoro);
    } catch (const std::exception&) {
    }
    co_return esito;
}

}  // namespace tessivar::runtime
