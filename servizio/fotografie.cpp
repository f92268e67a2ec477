#include "servizio/fotografie.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace tessivar::servizio {

namespace asio = boost::asio;

asio::awaitable<Posti::Permesso> Posti::prendi() {
    asio::steady_timer sveglia(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    Attesa attesa{&sveglia};
    bool subito = false;
    {
        std::lock_guard blocco(mutex_);
        subito = liberi_ > 0 && coda_.empty();
        if (subito) --liberi_;
        else coda_.push_back(&attesa);
    }
    if (subito) co_return permesso();
    // The frame may go while it waits (the server stopping): it leaves the queue, or gives back a place handed to
    // it meanwhile.
    struct Uscita {
        Posti& posti;
        Attesa& attesa;
        bool preso = false;
        ~Uscita() {
            if (preso) return;
            std::lock_guard blocco(posti.mutex_);
            if (attesa.concesso) posti.passa_o_libera();
            else posti.coda_.remove(&attesa);
        }
    } uscita{*this, attesa};
    for (;;) {
        (void)co_await sveglia.async_wait(asio::as_tuple(asio::use_awaitable));  // only `rendi` cancels it
        std::lock_guard blocco(mutex_);
        if (attesa.concesso) break;
    }
    uscita.preso = true;
    co_return permesso();
}

Posti::Permesso Posti::permesso() {
    return Permesso(static_cast<void*>(this), [](void* posti) { static_cast<Posti*>(posti)->rendi(); });
}

void Posti::rendi() {
    std::lock_guard blocco(mutex_);
    passa_o_libera();
}

void Posti::passa_o_libera() {
    if (coda_.empty()) {
        ++liberi_;
        return;
    }
    Attesa* prossima = coda_.front();
    coda_.pop_front();
    prossima->concesso = true;
    // Woken on its own executor: there the timer is not in use, and its wait has begun before this can run, since
    // the coroutine queued itself on that executor and had not let go of it yet.
    auto* sveglia = prossima->sveglia;
    asio::post(sveglia->get_executor(), [sveglia] { sveglia->cancel(); });
}

std::shared_ptr<const std::string> Fotografie::condividi(std::string testo, Posti::Permesso posto) {
    std::lock_guard blocco(mutex_);
    std::erase_if(tenute_, [](const auto& tenuta) { return tenuta.expired(); });
    for (const auto& tenuta : tenute_) {
        if (auto uguale = tenuta.lock(); uguale && *uguale == testo) return uguale;
    }
    // The place goes back as soon as the text does, not when the last weak reference to it is dropped.
    auto libera = [posto = std::move(posto)](const std::string* t) mutable {
        delete t;
        posto.reset();
    };
    std::shared_ptr<const std::string> condiviso(new std::string(std::move(testo)), std::move(libera));
    tenute_.push_back(condiviso);
    return condiviso;
}

}  // namespace tessivar::servizio
