#pragma once
// The driver of one connection tree: a thread of its own waiting in poll() on the tree's descriptors and a wake-up
// eventfd, and the only place where libssh is called for that tree. Coroutines hand it operations and await their
// results; an operation runs on the driver thread after every wake-up until it answers.
#include "motori/ssh/albero.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace tessivar::ssh::interno {

namespace asio = boost::asio;

class Operazione {
public:
    virtual ~Operazione() = default;
    // Called on the driver thread; true once the operation has answered its waiter.
    virtual bool avanza(Albero& albero, Istante adesso) = 0;
    virtual std::optional<Istante> scadenza() const { return std::nullopt; }
};

template <class R, class Passo, class Gestore>
class OperazioneDi final : public Operazione {
public:
    OperazioneDi(Passo passo, Gestore gestore, std::optional<Istante> scadenza)
        : passo_(std::move(passo)), gestore_(std::move(gestore)), scadenza_(scadenza) {}
    bool avanza(Albero& albero, Istante adesso) override {
        std::optional<R> esito = passo_(albero, scadenza_ && adesso >= *scadenza_);
        if (!esito) return false;
        auto ex = asio::get_associated_executor(gestore_);
        asio::post(ex, [g = std::move(gestore_), v = std::move(*esito)]() mutable { std::move(g)(std::move(v)); });
        return true;
    }
    std::optional<Istante> scadenza() const override { return scadenza_; }

private:
    Passo passo_;
    Gestore gestore_;
    std::optional<Istante> scadenza_;
};

class Driver : public std::enable_shared_from_this<Driver> {
public:
    static std::shared_ptr<Driver> avvia();
    // Stops the thread, which releases the tree without any disconnect. The last handle may be released on the
    // driver thread itself (by an operation it runs): the thread then goes on alone on its own state and ends.
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // Runs `passo(Albero&, bool scaduto) -> std::optional<R>` on the driver thread until it answers a value.
    template <class R, class Passo>
    asio::awaitable<R> esegui(Passo passo, std::optional<Istante> scadenza = std::nullopt) {
        // Not a coroutine itself: g++ 12 destroys temporaries of a `co_return co_await` expression twice.
        auto avvio = [self = shared_from_this(), scadenza](auto gestore, Passo p) {
            self->accoda(std::make_unique<OperazioneDi<R, Passo, decltype(gestore)>>(std::move(p), std::move(gestore),
                                                                                      scadenza));
        };
        return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(std::move(avvio), asio::use_awaitable,
                                                                             std::move(passo));
    }

    void accoda(std::unique_ptr<Operazione> operazione);
    void sveglia();

private:
    // What the thread reads: shared by the handle and the thread, so it outlives whichever ends last.
    struct Stato {
        Stato();
        ~Stato();
        void sveglia();
        int eventfd = -1;
        std::mutex mutex;
        std::vector<std::unique_ptr<Operazione>> in_arrivo;
        std::atomic<bool> fermato{false};
    };
    Driver();
    static void ciclo(const std::shared_ptr<Stato>& stato);

    std::shared_ptr<Stato> stato_;
    std::thread thread_;
};

}  // namespace tessivar::ssh::interno
