#include "motori/runtime/filo.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace tessivar::runtime {

namespace {
// What a strand runs next is a continuation of what ran on it: started from a worker, it waits for that worker
// instead of waking another one.
Filo::Strand strand_su(const asio::any_io_executor& ex) {
    return Filo::Strand(asio::prefer(ex, asio::execution::relationship.continuation));
}
}  // namespace

Filo Filo::nuovo(const asio::any_io_executor& ex) {
    if (const auto* s = ex.target<Strand>()) return Filo(strand_su(s->get_inner_executor()));
    if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>())
        return Filo(strand_su(asio::any_io_executor(s->get_inner_executor())));
    return Filo(strand_su(ex));
}

void Filo::avvia(asio::awaitable<void> compito) const {
    asio::co_spawn(strand_, std::move(compito), asio::detached);
}

}  // namespace tessivar::runtime
