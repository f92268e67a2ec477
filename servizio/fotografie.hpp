#pragma once
// What bounds the memory of snapshot answers. A snapshot is built whole as text (tens of MiB) and held until its
// reader has taken the last byte, so a reader that never reads would hold it until the write deadline. Here:
// snapshots are built one at a time; a large text, once built, keeps one of a few places until the last answer
// using it is written; and two readers of the same unchanged snapshot share one text. A request waits for a place
// before its build, so readers that stall hold at most that many texts, never one each.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tessivar::servizio {

inline constexpr std::size_t fotografia_grande = 1 << 20;  // smaller answers are written as any other
inline constexpr std::size_t fotografie_in_volo = 2;       // large texts held at once

// A counting semaphore for coroutines of any thread: `prendi` waits for a place, the permit gives it back when the
// last copy of it goes. Waiting coroutines are served in arrival order.
class Posti {
public:
    explicit Posti(std::size_t posti) : liberi_(posti) {}
    Posti(const Posti&) = delete;
    Posti& operator=(const Posti&) = delete;

    using Permesso = std::shared_ptr<void>;
    boost::asio::awaitable<Permesso> prendi();

private:
    struct Attesa {
        boost::asio::steady_timer* sveglia;  // of the waiting coroutine, touched on its executor only
        bool concesso = false;
    };
    Permesso permesso();
    void rendi();
    void passa_o_libera();  // with the lock held: to the first waiting coroutine, else back to the free ones

    std::mutex mutex_;
    std::size_t liberi_;
    std::list<Attesa*> coda_;
};

class Fotografie {
public:
    Posti posti{fotografie_in_volo};
    Posti turni{1};  // builds

    // The large text `testo` as a shared one holding `posto` while it lives; the text already held when it is the
    // same (then `posto` is given back at once).
    std::shared_ptr<const std::string> condividi(std::string testo, Posti::Permesso posto);

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<const std::string>> tenute_;  // at most as many as places
};

}  // namespace tessivar::servizio
