#pragma once
// Waiting in the server's queues without polling. A queue (the places of an account's requests, the budgets) keeps
// an `Attesa` per waiting request; under its own lock it gives the request what it waits for, or tells it to give
// up, then wakes it through `sveglia` outside the lock. The waiting side sleeps until then or its deadline.
#include <atomic>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessivar::servizio {

// A place held while it lives; empty when none was free.
using Permesso = std::shared_ptr<void>;

struct Attesa {
    explicit Attesa(std::function<void()> s) : sveglia(std::move(s)) {}
    std::function<void()> sveglia;  // called once the request is out of the queue, outside the queue's lock
    Permesso concesso;              // what it was given: written before `finita`, under the queue's lock
    std::atomic<bool> finita{false};  // out of the queue: given, refused, or left
};

// The sleeping side of a coroutine on a strand: `sveglia()` is the hook to give a queue; `dormi` returns when that
// hook has run since the last `dormi`, or at `fine`. A wake that comes before the sleep is kept, not lost.
class Risveglio : public std::enable_shared_from_this<Risveglio> {
public:
    explicit Risveglio(const boost::asio::any_io_executor& filo) : timer_(filo) {}

    std::function<void()> sveglia() {
        return [self = shared_from_this()] {
            boost::asio::post(self->timer_.get_executor(), [self] {
                self->suonato_ = true;
                self->timer_.cancel();
            });
        };
    }

    boost::asio::awaitable<void> dormi(std::chrono::steady_clock::time_point fine) {
        if (!suonato_) {
            timer_.expires_at(fine);
            (void)co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
        suonato_ = false;
    }

private:
    boost::asio::steady_timer timer_;
    bool suonato_ = false;  // on the strand
};

}  // namespace tessivar::servizio
