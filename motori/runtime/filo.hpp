#pragma once
// Filo: the strand the tasks of one session, one connection or one command run on. The runtime's workers run
// concurrently; tasks that share state (a session's reader, writer and screen; both branches of a race and the
// wake-ups of their waiters) run on one Filo, so they never run on two workers at once. A Filo is only ever made as
// a new strand (`Filo::nuovo`, `Runtime::nuovo_filo`): a function that takes one needs no run-time check that its
// tasks are serialised.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <utility>

namespace tessivar::runtime {

namespace asio = boost::asio;

class Filo {
public:
    using Strand = asio::strand<asio::any_io_executor>;

    // A new strand on `ex`'s executor; when `ex` is a strand itself, on the executor under it (strands never nest).
    static Filo nuovo(const asio::any_io_executor& ex);

    // The strand, for co_spawn and for the I/O objects of the tasks on it.
    const Strand& executor() const { return strand_; }

    // Starts `compito` on this strand, detached: it ends on its own (an exception it lets out is dropped).
    void avvia(asio::awaitable<void> compito) const;

private:
    explicit Filo(Strand strand) : strand_(std::move(strand)) {}
    Strand strand_;
};

}  // namespace tessivar::runtime
