/*
 * Passes a channel's output from the callbacks that receive it to a coroutine that reads it, with
 * a byte threshold between them. Both ends share one Stato through a shared_ptr, so either may
 * outlive the other, and its mutex guards the queue, the byte count and the pause flag. The data
 * callback answers false to ask for a pause; ricevi drains the queue and calls riprendi once the
 * count is below the threshold again. collega supplies that callback and may come after data has
 * already arrived.
 */
#include "motori/ssh/ricezione_canale.hpp"

namespace tessivar::ssh {

std::pair<UscitaCanale, RicezioneCanale> nuova_ricezione(std::size_t soglia) {
    auto stato = std::make_shared<RicezioneCanale::Stato>();
    stato->soglia = soglia;
    UscitaCanale uscita{[stato](std::vector<std::uint8_t> byte) {
                            bool c_e_posto;
                            {
                                std::lock_guard lock(stato->mutex);
                                // Counted before the move below, which leaves the vector's size
                                // unreliable.
                                stato->byte += byte.size();
                                stato->coda.push_back(std::move(byte));
                                // The buffer that reaches the threshold is still queued, so
                                // nothing is dropped: with soglia 100 and 60 bytes waiting,
                                // another 60 makes 120 and the answer is false.
                                c_e_posto = stato->byte < stato->soglia;
                                if (!c_e_posto) stato->sospeso = true;
                            }
                            stato->arrivato.notifica_uno();
                            return c_e_posto;
                        },
                        [stato](std::optional<std::uint32_t> codice) {
                            {
                                std::lock_guard lock(stato->mutex);
                                stato->fine = FineCanale{codice};
                            }
                            stato->arrivato.notifica_uno();
                        }};
    RicezioneCanale ricezione;
    ricezione.stato_ = std::move(stato);
    return {std::move(uscita), std::move(ricezione)};
}

void RicezioneCanale::collega(const CanaleTerminale& canale) {
    bool riprendi = false;
    {
        std::lock_guard lock(stato_->mutex);
        stato_->riprendi = canale.riprendi_debole();
        // The reader may have drained a pause before the writing side existed.
        if (stato_->sospeso && stato_->byte < stato_->soglia) {
            stato_->sospeso = false;
            riprendi = true;
        }
    }
    // Called after the lock is released, so a callback that leads back into the output functions
    // cannot block on this mutex.
    if (riprendi) stato_->riprendi();
}

boost::asio::awaitable<MessaggioCanale> RicezioneCanale::ricevi() {
    for (;;) {
        std::function<void()> da_riprendere;
        std::optional<MessaggioCanale> messaggio;
        {
            std::lock_guard lock(stato_->mutex);
            if (!stato_->coda.empty()) {
                messaggio = std::move(stato_->coda.front());
                stato_->byte -= std::get<0>(*messaggio).size();
                stato_->coda.pop_front();
                // Without a riprendi yet, sospeso stays true, which leaves the restart to collega.
                if (stato_->sospeso && stato_->byte < stato_->soglia && stato_->riprendi) {
                    stato_->sospeso = false;
                    da_riprendere = stato_->riprendi;
                }
            } else if (stato_->fine) {
                // Reached only with an empty queue, so output queued before the end is read first.
                // The end is copied, not moved, so later calls find it again.
                messaggio = *stato_->fine;
            }
        }
        if (da_riprendere) da_riprendere();
        if (messaggio) co_return std::move(*messaggio);
        co_await stato_->arrivato.attendi();
    }
}

}  // namespace tessivar::ssh
