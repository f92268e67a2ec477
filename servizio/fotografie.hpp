#pragma once
// Snapshot answers shared fairly between accounts. A snapshot is built whole as text (tens of MiB); here:
// - builds run on the blocking pool, a few at once, never two of one account: accounts take turns in arrival order,
//   so one account's readers wait behind its own builds and nobody else's;
// - every request of an account that waits when its build starts is answered from that build (they all asked before
//   it began, so none gets an older state than it asked for);
// - a large text is moved, once built, to an unlinked temporary file and sent from there, so a reader that stalls
//   holds a descriptor, not memory, and holds up nobody; the file counts in the disk budget while it is held. Room
//   is waited for as for a request body (see bilanci.hpp); where no file can be had (the disk budget, the folder
//   full or missing) it stays in memory only within the memory budget, else its readers get 503;
// - a build whose text is the one the account's readers already hold (the vault has not changed) is answered from
//   that text: readers of one state share one file, however many builds they made;
// - an account's answers being written are bounded in number: past the bound its oldest is closed, and at the
//   connection cap the oldest of the account writing the most may be closed for a newcomer.
#include "servizio/bilanci.hpp"
#include "servizio/quote.hpp"
#include "servizio/servizio.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tessivar::servizio {

inline constexpr std::size_t fotografia_grande = 1 << 20;  // smaller answers are kept in memory

// An unlinked file holding one snapshot's text; closed when the last reader lets go of it.
class FileTemporaneo {
public:
    // The text written to a new unlinked file in `cartella`; none when that fails.
    static std::shared_ptr<const FileTemporaneo> scrivi(const std::string& cartella, std::string_view testo);
    ~FileTemporaneo();
    FileTemporaneo(const FileTemporaneo&) = delete;
    FileTemporaneo& operator=(const FileTemporaneo&) = delete;

    int descrittore() const { return fd_; }
    std::size_t dimensione() const { return dimensione_; }

private:
    FileTemporaneo(int fd, std::size_t dimensione) : fd_(fd), dimensione_(dimensione) {}
    int fd_;
    std::size_t dimensione_;
};

// A built snapshot answer: the status and a small body in `risposta`, or a large body in `file` with its place in
// the disk budget in `disco`. A large body that no file could take stays in `risposta` with its place in the memory
// budget in `memoria`.
struct Fotografia {
    Risposta risposta;
    std::shared_ptr<const FileTemporaneo> file;
    Permesso memoria;
    Permesso disco;
};

// One request waiting for its account's next build. Made by the waiting coroutine on its own executor; the
// scheduler wakes it by cancelling `sveglia` there, after setting `esito` under its lock.
struct AttesaFotografia {
    explicit AttesaFotografia(const boost::asio::any_io_executor& ex) : sveglia(ex) {}
    boost::asio::steady_timer sveglia;
    std::shared_ptr<const Fotografia> esito;  // under the scheduler's lock
    bool presa = false;  // taken by a build: set under the scheduler's lock, never undone (read after a `ritira`)
};

class Fotografie {
public:
    using Costruzione = std::function<Risposta()>;

    // `cartella`: where large texts go (the system's temporary folder when empty), within the disk budget of
    // `bilanci`; a large text that finds no file is held within its memory budget.
    Fotografie(boost::asio::thread_pool& pool, std::size_t costruzioni_massime, std::string cartella,
               Bilanci& bilanci);
    Fotografie(const Fotografie&) = delete;
    Fotografie& operator=(const Fotografie&) = delete;

    // Queues `attesa` for the next build of `conto`, made with `costruisci` (any waiter's: they are alike).
    void accoda(const std::string& conto, Costruzione costruisci, const std::shared_ptr<AttesaFotografia>& attesa);
    // The waiter's answer once its build is done; else none, and with `lascia` it leaves the queue (its client
    // left, or it waited too long).
    std::shared_ptr<const Fotografia> ritira(const std::string& conto, const std::shared_ptr<AttesaFotografia>& attesa,
                                             bool lascia);

private:
    struct Conto {
        std::deque<std::shared_ptr<AttesaFotografia>> attese;
        Costruzione costruisci;
        bool in_costruzione = false;
    };
    void avvia();  // with the lock held: builds for the accounts whose turn it is, as places allow
    void costruisci(const std::string& conto, Costruzione f, std::deque<std::shared_ptr<AttesaFotografia>> servite);
    std::shared_ptr<const Fotografia> esegui(const std::string& conto, const Costruzione& f);
    std::shared_ptr<const Fotografia> conserva(const std::string& conto, Risposta risposta);

    boost::asio::thread_pool& pool_;
    const std::size_t costruzioni_massime_;
    const std::string cartella_;
    Bilanci& bilanci_;
    std::mutex mutex_;
    std::unordered_map<std::string, Conto> conti_;
    // Each account's last large text, while some reader holds it; swept of the gone ones as it grows.
    std::unordered_map<std::string, std::weak_ptr<const Fotografia>> ultime_;
    std::size_t ultime_dopo_pulizia_ = 0;
    std::deque<std::string> turni_;  // accounts with waiters and no build running, in the order they came
    std::size_t in_corso_ = 0;
};

}  // namespace tessivar::servizio
