#include "motori/runtime/filo.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace tessivar::runtime {

Filo Filo::nuovo(const asio::any_io_executor& ex) {
    if (const auto* s = ex.target<Strand>()) return Filo(Strand(s->get_inner_executor()));
    if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>())
        return Filo(Strand(asio::any_io_executor(s->get_inner_executor())));
    return Filo(Strand(ex));
}

void Filo::avvia(asio::awaitable<void> compito) const {
    asio::co_spawn(strand_, std::move(compito), asio::detached);
}

}  // namespace tessivar::runtime
