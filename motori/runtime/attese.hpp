#pragma once
// The few waiting primitives the program builds on, all usable from coroutines on the runtime:
//   MutexAsincrono  FIFO asynchronous mutex (waiters get the lock in arrival order)
//   Notifica        notify-one with one stored permit (several notifications before a wait count as one)
//   Risveglio       wakes only the coroutines waiting right now; nothing is stored
//   Osservato<T>    a watched value: receivers wait for a value newer than the one they saw
//   con_scadenza    races an operation with a timer
// Every wait honours asio cancellation (so it can lose a race in `||`) and completes on the waiter's executor.
//
// The rule that keeps races sound on a runtime of several workers: the tasks of one session, one connection or
// one command run serialised on a strand of their own (a `Filo`, filo.hpp), so that both branches of a race, the
// cancellation of the losing one and every wake-up of its waiters run on that strand, never on two workers at
// once; and a woken waiter clears its cancellation slot before its handler completes, so a race that is being
// torn down never calls into a finished wait. `con_scadenza` moves its race onto a strand when its caller is not
// on one.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace tessivar::runtime {

namespace asio = boost::asio;
using CodiceErrore = boost::system::error_code;

// A queue of suspended waiters guarded by the owner's mutex. The owner decides, under that mutex, whether a new
// waiter can go on at once (`attendi`'s predicate) and whom to wake; handlers are always run after the mutex is
// released, through a post or a defer to the waiter's executor (see `Svegliato`).
class CodaAttese {
public:
    using Gestore = asio::any_completion_handler<void(CodiceErrore)>;

    struct Svegliato {
        asio::any_io_executor executor;
        Gestore gestore;
        asio::cancellation_slot slot;
        // Runs the handler through the executor, never inline:
        //  - woken on its own strand, the waiter is queued behind the waking handler and continues on the same
        //    worker once that returns, without waking another (the strand runs what follows as a continuation);
        //  - woken from a thread outside the runtime, it is deferred, which there is a plain post: a free worker
        //    takes it. Marked as a continuation, it makes the strand's handlers that follow stay on that worker;
        //  - woken from a worker onto another strand, it is posted and goes to a free worker.
        void operator()(CodiceErrore ec = {}) &&;
    };

    explicit CodaAttese(std::mutex& mutex) : mutex_(mutex) {}

    // Waits unless `pronto()` (called with the owner's mutex held) answers true. A cancelled waiter leaves the
    // queue and completes with operation_aborted, which the awaitable rethrows.
    asio::awaitable<void> attendi(std::function<bool()> pronto);

    // Both are called with the owner's mutex held; run what they answer after releasing it.
    std::optional<Svegliato> prendi_primo();
    std::list<Svegliato> prendi_tutti();
    bool vuota() const { return attese_.empty(); }

private:
    struct Attesa {
        std::optional<Svegliato> svegliato;
    };
    std::mutex& mutex_;
    std::list<std::shared_ptr<Attesa>> attese_;
};

class MutexAsincrono {
public:
    class Blocco {
    public:
        Blocco() = default;
        explicit Blocco(MutexAsincrono* m) : m_(m) {}
        Blocco(Blocco&& altro) noexcept : m_(std::exchange(altro.m_, nullptr)) {}
        Blocco& operator=(Blocco&& altro) noexcept {
            if (this != &altro) {
                rilascia();
                m_ = std::exchange(altro.m_, nullptr);
            }
            return *this;
        }
        ~Blocco() { rilascia(); }
        void rilascia() {
            if (m_) std::exchange(m_, nullptr)->sblocca();
        }

    private:
        MutexAsincrono* m_ = nullptr;
    };

    asio::awaitable<Blocco> blocca();
    std::optional<Blocco> prova_blocca();

private:
    void sblocca();
    std::mutex mutex_;
    CodaAttese coda_{mutex_};
    bool tenuto_ = false;
};

class Notifica {
public:
    void notifica_uno();
    asio::awaitable<void> attendi();

private:
    std::mutex mutex_;
    CodaAttese coda_{mutex_};
    bool permesso_ = false;
};

class Risveglio {
public:
    void sveglia_in_attesa();
    asio::awaitable<void> attendi();

private:
    std::mutex mutex_;
    CodaAttese coda_{mutex_};
};

// A watched value. Each receiver keeps the version it last saw; `cambiato` waits for a newer one. `chiudi` marks
// the sender gone: waits end at once and `cambiato` answers false.
template <class T>
class Osservato : public std::enable_shared_from_this<Osservato<T>> {
public:
    explicit Osservato(T iniziale) : valore_(std::move(iniziale)) {}

    void invia(T valore) {
        std::list<CodaAttese::Svegliato> da_svegliare;
        {
            std::lock_guard lock(mutex_);
            valore_ = std::move(valore);
            ++versione_;
            da_svegliare = coda_.prendi_tutti();
        }
        for (auto& s : da_svegliare) std::move(s)();
    }

    void chiudi() {
        std::list<CodaAttese::Svegliato> da_svegliare;
        {
            std::lock_guard lock(mutex_);
            chiuso_ = true;
            da_svegliare = coda_.prendi_tutti();
        }
        for (auto& s : da_svegliare) std::move(s)();
    }

    T leggi() const {
        std::lock_guard lock(mutex_);
        return valore_;
    }

    class Ricevitore {
    public:
        explicit Ricevitore(std::shared_ptr<Osservato> o) : o_(std::move(o)), visto_(o_->versione()) {}
        T leggi() {
            std::lock_guard lock(o_->mutex_);
            visto_ = o_->versione_;
            return o_->valore_;
        }
        // Waits until a value newer than the last one seen is published and marks it seen; false when the
        // sender closed with nothing new.
        asio::awaitable<bool> cambiato() {
            co_await o_->coda_.attendi([this] { return o_->versione_ != visto_ || o_->chiuso_; });
            std::lock_guard lock(o_->mutex_);
            const bool nuovo = o_->versione_ != visto_;
            visto_ = o_->versione_;
            co_return nuovo;
        }

    private:
        std::shared_ptr<Osservato> o_;
        std::uint64_t visto_;
    };

    Ricevitore ricevitore() { return Ricevitore(this->shared_from_this()); }

private:
    std::uint64_t versione() const {
        std::lock_guard lock(mutex_);
        return versione_;
    }
    mutable std::mutex mutex_;
    CodaAttese coda_{mutex_};
    T valore_;
    std::uint64_t versione_ = 0;
    bool chiuso_ = false;
};

namespace dettaglio {
// Marks the calling thread as a worker of the runtime (a wake from it to another strand goes to a free worker).
void segna_worker_del_runtime();

// True when `ex` is a strand (of the runtime's context or of any executor): a coroutine's own executor is not
// typed, so a race checks where it runs.
bool e_strand(const asio::any_io_executor& ex);

template <class T>
asio::awaitable<std::optional<T>> corsa_con_timer(asio::awaitable<T> operazione,
                                                  std::chrono::steady_clock::duration durata) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, durata);
    auto esito = co_await (std::move(operazione) || timer.async_wait(asio::use_awaitable));
    if (esito.index() == 0) co_return std::move(std::get<0>(esito));
    co_return std::nullopt;
}
}  // namespace dettaglio

// Races `operazione` with a timer of `durata`: the operation's result, or nothing when the timer won (the
// operation is then cancelled). The race runs on the caller's strand, or on a new one when the caller has none.
template <class T>
asio::awaitable<std::optional<T>> con_scadenza(asio::awaitable<T> operazione, std::chrono::steady_clock::duration durata) {
    auto ex = co_await asio::this_coro::executor;
    if (dettaglio::e_strand(ex)) {
        auto esito = co_await dettaglio::corsa_con_timer(std::move(operazione), durata);
        co_return esito;
    }
    auto esito = co_await asio::co_spawn(asio::make_strand(ex), dettaglio::corsa_con_timer(std::move(operazione), durata),
                                         asio::use_awaitable);
    co_return esito;
}

// The same for an operation without a result: true when it finished in time.
asio::awaitable<bool> con_scadenza(asio::awaitable<void> operazione, std::chrono::steady_clock::duration durata);

}  // namespace tessivar::runtime
