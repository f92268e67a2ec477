/*
 * Parks suspended coroutines in a list and resumes them through their own executors. A wait tests
 * its condition and joins the queue under one hold of the owning primitive's mutex, so a wake
 * cannot fall between the two. Waking goes the other way: take waiters out under that mutex,
 * release it, then call them. A wake and a cancellation may compete for the same waiter; whichever
 * empties its `svegliato` first under the mutex completes it, so the handler runs once.
 */
#include "motori/runtime/attese.hpp"

#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

namespace tessivar::runtime {

bool dettaglio::e_strand(const asio::any_io_executor& ex) {
    return ex.target<asio::strand<asio::any_io_executor>>() != nullptr ||
           ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr;
}

namespace {
thread_local bool worker_del_runtime = false;

bool sul_suo_strand(const asio::any_io_executor& ex) {
    if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->running_in_this_thread();
    if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->running_in_this_thread();
    return false;
}
}  // namespace

void dettaglio::segna_worker_del_runtime() { worker_del_runtime = true; }

void CodaAttese::Svegliato::operator()(CodiceErrore ec) && {
    auto ex = std::move(executor);
    auto riprendi = [g = std::move(gestore), slot = slot, ec]() mutable {
        // Cleared here, in the queued handler, and not while cancelling: the cancellation handler
        // lives in this slot, and clearing it mid-call would destroy it.
        slot.clear();
        std::move(g)(ec);
    };
    if (sul_suo_strand(ex) || !worker_del_runtime)
        asio::defer(ex, std::move(riprendi));
    else
        asio::post(ex, std::move(riprendi));
}

asio::awaitable<void> CodaAttese::attendi(std::function<bool()> pronto) {
    auto iniziatore = [this, &pronto](Gestore gestore, asio::any_io_executor executor,
                                      asio::cancellation_slot slot) {
        std::unique_lock lock(mutex_);
        if (pronto()) {
            lock.unlock();
            Svegliato{std::move(executor), std::move(gestore), {}}();
            return;
        }
        auto attesa = std::make_shared<Attesa>();
        attesa->svegliato.emplace(Svegliato{std::move(executor), std::move(gestore), slot});
        attese_.push_back(attesa);
        if (slot.is_connected()) {
            // The weak pointer fails once a wake has taken the waiter and dropped it, and the
            // handler then returns before touching `this`.
            slot.assign([this, debole = std::weak_ptr<Attesa>(attesa)](asio::cancellation_type) {
                auto attesa = debole.lock();
                if (!attesa) return;
                std::unique_lock lock(mutex_);
                if (!attesa->svegliato) return;
                auto svegliato = std::move(*attesa->svegliato);
                attesa->svegliato.reset();
                attese_.remove(attesa);
                lock.unlock();
                std::move(svegliato)(asio::error::operation_aborted);
            });
        }
    };
    auto executor = co_await asio::this_coro::executor;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(CodiceErrore)>(
        [&](auto gestore) {
            auto slot = asio::get_associated_cancellation_slot(gestore);
            iniziatore(Gestore(std::move(gestore)), executor, slot);
        },
        asio::use_awaitable);
}

std::optional<CodaAttese::Svegliato> CodaAttese::prendi_primo() {
    while (!attese_.empty()) {
        auto attesa = std::move(attese_.front());
        attese_.pop_front();
        if (attesa->svegliato) {
            auto svegliato = std::move(*attesa->svegliato);
            // Moving out leaves the optional engaged; without the reset, a cancellation waiting
            // for the mutex would complete the same waiter again.
            attesa->svegliato.reset();
            return svegliato;
        }
    }
    return std::nullopt;
}

std::list<CodaAttese::Svegliato> CodaAttese::prendi_tutti() {
    std::list<Svegliato> tutti;
    while (auto s = prendi_primo()) tutti.push_back(std::move(*s));
    return tutti;
}

asio::awaitable<MutexAsincrono::Blocco> MutexAsincrono::blocca() {
    // A waiter woken by `sblocca` receives the lock still held on its behalf.
    co_await coda_.attendi([this] {
        // Runs under the mutex and only on arrival; a woken waiter does not test it again, since
        // `tenuto_` is already true for it.
        if (tenuto_) return false;
        tenuto_ = true;
        return true;
    });
    co_return Blocco(this);
}

std::optional<MutexAsincrono::Blocco> MutexAsincrono::prova_blocca() {
    std::lock_guard lock(mutex_);
    if (tenuto_) return std::nullopt;
    tenuto_ = true;
    return Blocco(this);
}

void MutexAsincrono::sblocca() {
    std::unique_lock lock(mutex_);
    auto prossimo = coda_.prendi_primo();
    // With A holding and B queued, A's release wakes B and leaves `tenuto_` true, so a
    // `prova_blocca` in between gets nothing; the flag falls only when the queue is empty.
    if (!prossimo) {
        tenuto_ = false;
        return;
    }
    lock.unlock();
    std::move(*prossimo)();
}

void Notifica::notifica_uno() {
    std::unique_lock lock(mutex_);
    auto primo = coda_.prendi_primo();
    if (!primo) {
        permesso_ = true;
        return;
    }
    lock.unlock();
    std::move(*primo)();
}

asio::awaitable<void> Notifica::attendi() {
    co_await coda_.attendi([this] { return std::exchange(permesso_, false); });
}

void Risveglio::sveglia_in_attesa() {
    std::unique_lock lock(mutex_);
    // A woken coroutine that waits again joins the emptied queue, so this call does not wake it
    // twice.
    auto tutti = coda_.prendi_tutti();
    lock.unlock();
    for (auto& s : tutti) std::move(s)();
}

asio::awaitable<void> Risveglio::attendi() {
    co_await coda_.attendi([] { return false; });
}

namespace {
asio::awaitable<bool> corsa_con_timer(asio::awaitable<void> operazione, std::chrono::steady_clock::duration durata) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, durata);
    // `||` takes the first success: an operation that throws does not win, and the answer is false
    // once the timer expires.
    auto esito = co_await (std::move(operazione) || timer.async_wait(asio::use_awaitable));
    co_return esito.index() == 0;
}
}  // namespace

asio::awaitable<bool> con_scadenza(asio::awaitable<void> operazione, std::chrono::steady_clock::duration durata) {
    auto ex = co_await asio::this_coro::executor;
    if (dettaglio::e_strand(ex)) {
        const bool in_tempo = co_await corsa_con_timer(std::move(operazione), durata);
        co_return in_tempo;
    }
    // The operation has not started yet, as awaitables are lazy, so it and the timer both run on
    // the new strand.
    const bool in_tempo =
        co_await asio::co_spawn(asio::make_strand(ex), corsa_con_timer(std::move(operazione), durata), asio::use_awaitable);
    co_return in_tempo;
}

}  // namespace tessivar::runtime
