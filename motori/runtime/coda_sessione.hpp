#pragma once
// The two queues of a terminal session, with sender and receiver handles as the session's tasks hold them:
//   - a queue is finished for its receiver once every sender handle is gone and nothing is left in it;
//   - a queue is closed for its senders once the receiver handle is gone (what was queued is dropped).
// A queue may be bounded in items (`prova_invia` answers Piena instead of waiting) and may hold back senders that
// ask to wait for room while more than a byte budget is queued (`invia_attendendo`, `invia_bloccante`), which is
// how a transport stops reading while the screen task is behind.
#include "motori/runtime/attese.hpp"

#include <boost/asio/awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tessivar::runtime {

enum class EsitoInvio { Ok, Piena, Chiusa };

template <class T>
class CodaSessione {
public:
    // capacita: at most this many items (0: no bound); limite_byte: senders that wait hold back above it.
    CodaSessione(std::size_t capacita, std::size_t limite_byte) : capacita_(capacita), limite_byte_(limite_byte) {}

    class Mittente {
    public:
        Mittente() = default;
        explicit Mittente(std::shared_ptr<CodaSessione> c) : c_(std::move(c)) {
            if (c_) c_->aggiungi_mittente();
        }
        Mittente(const Mittente& a) : Mittente(a.c_) {}
        Mittente(Mittente&& a) noexcept : c_(std::move(a.c_)) {}
        Mittente& operator=(Mittente a) noexcept {
            std::swap(c_, a.c_);
            return *this;
        }
        ~Mittente() {
            if (c_) c_->togli_mittente();
        }
        // Never waits.
        EsitoInvio prova_invia(T v, std::size_t peso = 0) const { return c_->metti(std::move(v), peso, false); }
        // Never waits and ignores the item bound (the message queue has none).
        bool invia(T v, std::size_t peso = 0) const { return c_->metti(std::move(v), peso, true) == EsitoInvio::Ok; }
        // Waits while more than the byte budget is queued; false once the receiver is gone.
        boost::asio::awaitable<bool> invia_attendendo(T v, std::size_t peso) const {
            co_await c_->attesa_spazio_.attendi([c = c_.get()] { return c->c_e_spazio(); });
            co_return invia(std::move(v), peso);
        }
        // The same for a reader thread outside the runtime.
        bool invia_bloccante(T v, std::size_t peso) const {
            {
                std::unique_lock lock(c_->mutex_);
                c_->spazio_.wait(lock, [c = c_.get()] { return c->c_e_spazio(); });
            }
            return invia(std::move(v), peso);
        }
        bool valido() const { return c_ != nullptr; }

    private:
        std::shared_ptr<CodaSessione> c_;
    };

    // Wakes the receiver's wait as an item would, with no item: how a timer or a notice from another thread
    // shares the receiver's one wait instead of racing it. A ring with nobody waiting is kept for the next wait
    // (several count as one). Holds the queue weakly: a ring after the queue is gone does nothing.
    class Campanello {
    public:
        Campanello() = default;
        explicit Campanello(std::weak_ptr<CodaSessione> c) : c_(std::move(c)) {}
        void suona() const {
            if (auto c = c_.lock()) c->suona();
        }

    private:
        std::weak_ptr<CodaSessione> c_;
    };

    class Ricevitore {
    public:
        Ricevitore() = default;
        explicit Ricevitore(std::shared_ptr<CodaSessione> c) : c_(std::move(c)) {}
        Ricevitore(Ricevitore&&) noexcept = default;
        Ricevitore& operator=(Ricevitore&& a) noexcept {
            if (this != &a) {
                chiudi();
                c_ = std::move(a.c_);
            }
            return *this;
        }
        ~Ricevitore() { chiudi(); }

        std::optional<T> prova_ricevi() { return c_->togli(); }
        // Waits until an item is queued, every sender is gone or the bell rings (honours cancellation).
        boost::asio::awaitable<void> attendi() {
            co_await c_->attesa_ricevitore_.attendi([c = c_.get()] {
                return !c->coda_.empty() || c->mittenti_ == 0 || std::exchange(c->suonato_, false);
            });
        }
        Campanello campanello() const { return Campanello(c_); }
        // The next item; nothing once every sender is gone and the queue is empty.
        boost::asio::awaitable<std::optional<T>> ricevi() {
            for (;;) {
                if (auto v = c_->togli()) co_return v;
                if (finita()) co_return std::nullopt;
                co_await attendi();
            }
        }
        bool finita() const {
            std::lock_guard lock(c_->mutex_);
            return c_->coda_.empty() && c_->mittenti_ == 0;
        }

    private:
        void chiudi() {
            if (c_) std::exchange(c_, nullptr)->chiudi_ricevitore();
        }
        std::shared_ptr<CodaSessione> c_;
    };

    static std::pair<Mittente, Ricevitore> crea(std::size_t capacita, std::size_t limite_byte) {
        auto c = std::make_shared<CodaSessione>(capacita, limite_byte);
        return {Mittente(c), Ricevitore(c)};
    }

    std::size_t byte_in_coda() const {
        std::lock_guard lock(mutex_);
        return byte_;
    }

private:
    using Svegliati = std::list<runtime::CodaAttese::Svegliato>;

    bool c_e_spazio() const { return !aperta_ || byte_ < limite_byte_; }

    void aggiungi_mittente() {
        std::lock_guard lock(mutex_);
        ++mittenti_;
    }
    void togli_mittente() {
        Svegliati s;
        {
            std::lock_guard lock(mutex_);
            if (--mittenti_ == 0) s = attesa_ricevitore_.prendi_tutti();
        }
        for (auto& x : s) std::move(x)();
    }
    void suona() {
        Svegliati s;
        {
            std::lock_guard lock(mutex_);
            if (attesa_ricevitore_.vuota())
                suonato_ = true;
            else
                s = attesa_ricevitore_.prendi_tutti();
        }
        for (auto& x : s) std::move(x)();
    }
    EsitoInvio metti(T v, std::size_t peso, bool senza_limite) {
        Svegliati s;
        {
            std::lock_guard lock(mutex_);
            if (!aperta_) return EsitoInvio::Chiusa;
            if (!senza_limite && capacita_ != 0 && coda_.size() >= capacita_) return EsitoInvio::Piena;
            coda_.push_back({std::move(v), peso});
            byte_ += peso;
            s = attesa_ricevitore_.prendi_tutti();
        }
        for (auto& x : s) std::move(x)();
        return EsitoInvio::Ok;
    }
    std::optional<T> togli() {
        std::optional<T> v;
        Svegliati s;
        {
            std::lock_guard lock(mutex_);
            if (coda_.empty()) return std::nullopt;
            v = std::move(coda_.front().first);
            byte_ -= coda_.front().second;
            coda_.pop_front();
            if (c_e_spazio()) s = attesa_spazio_.prendi_tutti();
        }
        spazio_.notify_all();
        for (auto& x : s) std::move(x)();
        return v;
    }
    void chiudi_ricevitore() {
        Svegliati s;
        {
            std::lock_guard lock(mutex_);
            aperta_ = false;
            coda_.clear();
            byte_ = 0;
            s = attesa_spazio_.prendi_tutti();
        }
        spazio_.notify_all();
        for (auto& x : s) std::move(x)();
    }

    mutable std::mutex mutex_;
    runtime::CodaAttese attesa_ricevitore_{mutex_};
    runtime::CodaAttese attesa_spazio_{mutex_};
    std::condition_variable spazio_;
    std::deque<std::pair<T, std::size_t>> coda_;
    std::size_t byte_ = 0;
    std::size_t mittenti_ = 0;
    bool aperta_ = true;
    bool suonato_ = false;  // a ring nobody was waiting for
    const std::size_t capacita_;
    const std::size_t limite_byte_;
};

}  // namespace tessivar::runtime
