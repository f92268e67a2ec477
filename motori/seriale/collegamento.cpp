/*
 * Carries bytes and line requests from the session to a port, and bytes from the port back.
 * Senders fill two bounded queues; `compito_seriale` drains both, holding at most one request
 * until the chunks queued before it are written. `lettore_seriale` polls the same port on its own
 * thread. Whichever side ends first sets `ferma`, which stops the other. The write task leaves its
 * reason in a promise, and the reader waits for that before it reports the end and sets `finito`.
 */
#include "motori/seriale/collegamento.hpp"

#include "motori/runtime/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>
#include <pthread.h>
#include <system_error>
#include <thread>

namespace tessivar::seriale {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Watch = runtime::Osservato<bool>;
using Orologio = std::chrono::steady_clock;
using CodaByte = CollegamentoSeriale::CodaByte;
using CodaComandi = CollegamentoSeriale::CodaComandi;

// Shared by the waiting sender and the `Risponditore` in its request. The mutex guards `esito` and
// `abbandonata`; the notification goes out after the lock is released, so the woken sender does
// not run into it.
struct RispostaSeriale {
    std::mutex mutex;
    std::optional<EsitoIo<runtime::Vuoto>> esito;  // empty while unanswered; abandoned requests stay empty
    bool abbandonata = false;
    runtime::Notifica notifica;
};

void Risponditore::abbandona() noexcept {
    if (!r_) return;
    {
        std::lock_guard lock(r_->mutex);
        r_->abbandonata = true;
    }
    std::exchange(r_, nullptr)->notifica.notifica_uno();
}

// Needs `r_` to be set, so a request is answered once at most. Taking the pointer out first leaves
// the destructor nothing to do: an answered request is not flagged as abandoned as well.
void Risponditore::rispondi(EsitoIo<runtime::Vuoto> esito) {
    auto r = std::exchange(r_, nullptr);
    {
        std::lock_guard lock(r->mutex);
        r->esito = std::move(esito);
    }
    r->notifica.notifica_uno();
}

namespace {

const ErroreSeriale chiusa{};

// The flag is read before each wait, so a value set earlier returns at once. It also returns when
// `cambiato` answers false, so coming back does not prove that the flag is true.
asio::awaitable<void> attendi_vero(Watch& w, Watch::Ricevitore& r) {
    while (!w.leggi()) {
        const bool nuovo = co_await r.cambiato();
        if (!nuovo) co_return;
    }
}

asio::awaitable<void> pausa_breve() {
    asio::steady_timer t(co_await asio::this_coro::executor, pausa);
    co_await t.async_wait(asio::use_awaitable);
}

ErroreSeriale porta_persa(const ErroreIo& e) {
    if (e.tipo == ErroreIo::Tipo::Scollegato) return ErroreSeriale::di(ErroreSeriale::Tipo::Scollegato);
    return ErroreSeriale::di_sistema(ErroreSeriale::Tipo::Persa, e.numero, e.testo);
}

// A job of the blocking pool that threw or was cancelled: the runtime's description of it.
ErroreSeriale porta_persa(const std::exception& e) {
    return ErroreSeriale::di_sistema(ErroreSeriale::Tipo::Persa, 0, e.what());
}

// What the write task owns. `scritture_prima` counts the chunks to be written before the request
// in `in_attesa` may run, and means nothing while that is empty. `pool` is a plain pointer, so the
// pool must outlive the task.
struct Lavoro {
    std::shared_ptr<PortaSeriale> porta;
    CodaByte::Ricevitore byte;
    std::shared_ptr<CodaByte> coda_byte;  // for the count of chunks waiting
    CodaComandi::Ricevitore comandi;
    std::shared_ptr<Watch> ferma;
    asio::thread_pool* pool;
    std::optional<RichiestaSeriale> in_attesa;
    std::size_t scritture_prima = 0;

    std::size_t in_coda() const { return coda_byte->byte_in_coda(); }  // each chunk weighs 1
};

// The job holds its own reference to the port. An exception comes back as an `Altro` error, so a
// job that throws still answers its request and does not end the write task.
template <class F>
asio::awaitable<EsitoIo<runtime::Vuoto>> lavoro_linea(Lavoro& l, F f) {
    try {
        // Named before the co_await: g++ 12 destroys the captures of a temporary inside a co_await twice.
        auto lavoro = runtime::in_bloccante(*l.pool, [p = l.porta, f] { return f(*p); });
        auto esito = co_await std::move(lavoro);
        if (!esito) co_return esito.errore();
        co_return runtime::Vuoto{};
    } catch (const std::exception& e) {
        co_return ErroreIo{ErroreIo::Tipo::Altro, e.what(), 0};
    }
}

// One line request, answered on its `risposta`. A break is held for its duration, or less when the link stops.
asio::awaitable<void> passo_seriale(Lavoro& l, RichiestaSeriale r, Watch::Ricevitore& ferma) {
    const auto& c = r.comando;
    EsitoIo<runtime::Vuoto> esito;
    if (c.tipo == ComandoSeriale::Tipo::Dtr) {
        const bool v = c.livello;
        esito = co_await lavoro_linea(l, [v](PortaSeriale& p) { return p.imposta_dtr(v); });
    } else if (c.tipo == ComandoSeriale::Tipo::Rts) {
        const bool v = c.livello;
        esito = co_await lavoro_linea(l, [v](PortaSeriale& p) { return p.imposta_rts(v); });
    } else {
        // This coroutine also does the writing, so no bytes go out during the break. If it cannot
        // be switched on, that error is the answer; otherwise the answer is the outcome of
        // switching it off.
        esito = co_await lavoro_linea(l, [](PortaSeriale& p) { return p.interruzione(true); });
        if (esito) {
            asio::steady_timer t(co_await asio::this_coro::executor, c.durata);
            co_await (t.async_wait(asio::as_tuple(asio::use_awaitable)) || attendi_vero(*l.ferma, ferma));
            esito = co_await lavoro_linea(l, [](PortaSeriale& p) { return p.interruzione(false); });
        }
    }
    r.risposta.rispondi(std::move(esito));
}

// Writes one chunk; a held request runs ahead of it once no byte went out for 500 ms. The end's reason when the
// write failed for good.
asio::awaitable<std::optional<ErroreSeriale>> scrivi_pezzo(Lavoro& l, std::vector<std::uint8_t> byte,
                                                         Watch::Ricevitore& ferma) {
    // Shared so that each job on the pool keeps the chunk alive by itself instead of pointing into
    // this coroutine's frame.
    auto pezzo = std::make_shared<const std::vector<std::uint8_t>>(std::move(byte));
    std::size_t posizione = 0;
    auto ultimo_progresso = Orologio::now();
    while (posizione < pezzo->size()) {
        if (l.ferma->leggi()) break;
        // The main loop looks for requests only between chunks, so one that arrives while a chunk
        // is stuck is taken here. The chunk in hand counts too: with 3 more queued the count is 4,
        // and the main loop lowers it to 3 once this one is written.
        if (!l.in_attesa) {
            if (auto r = l.comandi.prova_ricevi()) {
                l.in_attesa.emplace(std::move(*r));
                l.scritture_prima = l.in_coda() + 1;
            }
        }
        // When flow control holds the line, a DTR change would otherwise wait behind bytes that
        // may not leave for long. The clock restarts after the request, so the next one waits its
        // own 500 ms.
        if (l.in_attesa && Orologio::now() - ultimo_progresso >= attesa_richiesta) {
            auto r = std::move(*l.in_attesa);
            l.in_attesa.reset();
            co_await passo_seriale(l, std::move(r), ferma);
            ultimo_progresso = Orologio::now();
        }
        EsitoIo<std::size_t> esito;
        try {
            auto lavoro = runtime::in_bloccante(*l.pool, [p = l.porta, pezzo, posizione] {
                return p->scrivi(std::span(*pezzo).subspan(posizione));
            });
            esito = co_await std::move(lavoro);
        } catch (const std::exception& e) {
            co_return porta_persa(e);
        }
        if (!esito) {
            if (esito.errore().tipo != ErroreIo::Tipo::Attesa) co_return porta_persa(esito.errore());
            co_await pausa_breve();
        } else if (const auto n = *esito; n > 0) {
            // The port may take part of a chunk: if it accepts 1500 of 4096 bytes, the next job
            // writes the remaining 2596.
            posizione = std::min(pezzo->size(), posizione + n);
            ultimo_progresso = Orologio::now();
        } else {
            co_await pausa_breve();
        }
    }
    co_return std::nullopt;
}

// The main loop; answers the end's reason of a failed write, or nothing.
asio::awaitable<std::optional<ErroreSeriale>> ciclo_scrittura(Lavoro& l) {
    auto ferma = l.ferma->ricevitore();
    for (;;) {
        if (l.in_attesa && l.scritture_prima == 0) {
            auto r = std::move(*l.in_attesa);
            l.in_attesa.reset();
            co_await passo_seriale(l, std::move(r), ferma);
            continue;
        }
        if (l.ferma->leggi()) co_return std::nullopt;
        if (!l.in_attesa) {
            if (auto r = l.comandi.prova_ricevi()) {
                l.in_attesa.emplace(std::move(*r));
                // Chunks queued by now go first and later ones after: with 3 waiting the request
                // runs after the third, with none on the next turn of the loop.
                l.scritture_prima = l.in_coda();
                continue;
            }
            if (l.comandi.finita()) co_return std::nullopt;
        }
        if (auto pezzo = l.byte.prova_ricevi()) {
            auto fine = co_await scrivi_pezzo(l, std::move(*pezzo), ferma);
            if (fine) co_return fine;
            if (l.in_attesa && l.scritture_prima > 0) --l.scritture_prima;
            continue;
        }
        if (l.byte.finita()) co_return std::nullopt;
        // Only one request is held at a time, so the loop does not wait for another until this one
        // has run.
        if (l.in_attesa)
            co_await (attendi_vero(*l.ferma, ferma) || l.byte.attendi());
        else
            co_await (attendi_vero(*l.ferma, ferma) || l.comandi.attendi() || l.byte.attendi());
    }
}

asio::awaitable<void> compito_seriale(Lavoro l, std::promise<std::optional<ErroreSeriale>> esito) {
    std::optional<ErroreSeriale> fine;
    const auto ferma = l.ferma;
    {
        Lavoro lavoro = std::move(l);
        try {
            fine = co_await ciclo_scrittura(lavoro);
        } catch (const std::exception& e) {
            fine = porta_persa(e);
        }
    }  // the held request, both receivers and the port reference go here
    // The reader's loop ends on this flag and only then waits for the promise, so a failed write
    // stops the reading too. The task has already dropped its port reference, so the end is
    // reported with neither worker holding the port.
    ferma->invia(true);
    esito.set_value(std::move(fine));
}

// A read of 0 bytes or an `Attesa` error means that nothing has come yet: the loop pauses and
// looks at `ferma` again. Bytes are copied out because `buffer` is reused, and a false answer from
// `dati` does not end the loop.
std::optional<ErroreSeriale> ciclo_lettura(PortaSeriale& porta, Watch& ferma, UscitaSeriale& uscita) {
    std::vector<std::uint8_t> buffer(4096);
    for (;;) {
        if (ferma.leggi()) return std::nullopt;
        auto letti = porta.leggi(buffer);
        if (!letti) {
            if (letti.errore().tipo != ErroreIo::Tipo::Attesa) return porta_persa(letti.errore());
            std::this_thread::sleep_for(pausa);
        } else if (const auto n = *letti; n > 0) {
            (void)uscita.dati(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + std::ptrdiff_t(n)));
        } else {
            std::this_thread::sleep_for(pausa);
        }
    }
}

void lettore_seriale(std::shared_ptr<PortaSeriale> porta, std::shared_ptr<Watch> ferma, std::shared_ptr<Watch> finito,
                     std::future<std::optional<ErroreSeriale>> esito, std::shared_ptr<UscitaSeriale> uscita) {
    (void)pthread_setname_np(pthread_self(), "seriale-lettura");  // a name only helps debugging
    auto motivo = ciclo_lettura(*porta, *ferma, *uscita);
    // Must come before the wait on `esito`: an idle write task ends only when it sees the stop, so
    // the other order could wait for ever.
    ferma->invia(true);
    porta.reset();
    std::optional<ErroreSeriale> scrittura;
    try {
        scrittura = esito.get();
    } catch (const std::future_error&) {
        // the write task never answered: no reason
    }
    // The reader's own reason wins. When a device is unplugged both sides may fail, and the
    // session then gets the read's `Scollegato` rather than the write's `Persa`.
    uscita->fine(motivo ? std::move(motivo) : std::move(scrittura));
    uscita.reset();
    // Set last, so whoever sees it true knows that the session has had its end and this thread has
    // let go of `uscita`.
    finito->invia(true);
}

}  // namespace

asio::awaitable<EsitoSerialeVuoto> CollegamentoSeriale::invia_byte_seriale(std::vector<std::uint8_t> byte) {
    if (ferma_->leggi()) co_return chiusa;
    // 10000 bytes are queued as 4096, 4096 and 1808. If the link stops midway the answer is the
    // closed error, though earlier chunks may already be on the line.
    for (std::size_t da = 0; da < byte.size(); da += pezzo_scrittura) {
        const auto a = std::min(byte.size(), da + pezzo_scrittura);
        std::vector<std::uint8_t> pezzo(byte.begin() + std::ptrdiff_t(da), byte.begin() + std::ptrdiff_t(a));
        const bool inviato = co_await uscita_.invia_attendendo(std::move(pezzo), 1);
        if (!inviato) co_return chiusa;
    }
    co_return runtime::Vuoto{};
}

EsitoSerialeVuoto CollegamentoSeriale::ridimensiona_seriale() const {
    if (ferma_->leggi()) return chiusa;
    return runtime::Vuoto{};
}

asio::awaitable<void> CollegamentoSeriale::chiudi_seriale() {
    ferma_->invia(true);
    auto r = finito_->ricevitore();
    (void)co_await runtime::con_scadenza(attendi_vero(*finito_, r), limite_chiusura);  // late workers end alone
}

asio::awaitable<EsitoSerialeVuoto> CollegamentoSeriale::segnale_dtr(bool livello) {
    auto invio = invia_comando_seriale({ComandoSeriale::Tipo::Dtr, livello});
    auto esito = co_await std::move(invio);
    co_return esito;
}

asio::awaitable<EsitoSerialeVuoto> CollegamentoSeriale::segnale_rts(bool livello) {
    auto invio = invia_comando_seriale({ComandoSeriale::Tipo::Rts, livello});
    auto esito = co_await std::move(invio);
    co_return esito;
}

asio::awaitable<EsitoSerialeVuoto> CollegamentoSeriale::segnale_break(std::chrono::nanoseconds durata) {
    // Refused before anything is queued; exactly 5 s still passes. The error carries the
    // nanoseconds for its message.
    if (durata <= std::chrono::nanoseconds::zero() || durata > break_massimo)
        co_return ErroreSeriale::di(ErroreSeriale::Tipo::DurataBreak, durata.count());
    auto invio = invia_comando_seriale({ComandoSeriale::Tipo::Interruzione, false, durata});
    auto esito = co_await std::move(invio);
    co_return esito;
}

asio::awaitable<EsitoSerialeVuoto> CollegamentoSeriale::invia_comando_seriale(ComandoSeriale comando) {
    if (ferma_->leggi()) co_return chiusa;
    auto risposta = std::make_shared<RispostaSeriale>();
    RichiestaSeriale richiesta{comando, Risponditore(risposta)};
    const bool inviata = co_await comandi_.invia_attendendo(std::move(richiesta), 1);
    if (!inviata) co_return chiusa;
    for (;;) {
        co_await risposta->notifica.attendi();
        std::lock_guard lock(risposta->mutex);
        if (risposta->esito) {
            if (const auto& e = *risposta->esito; !e)
                co_return ErroreSeriale::di_sistema(ErroreSeriale::Tipo::Linea, e.errore().numero, e.errore().testo);
            co_return runtime::Vuoto{};
        }
        if (risposta->abbandonata) co_return chiusa;
    }
}

runtime::Risultato<std::shared_ptr<CollegamentoSeriale>, ErroreSeriale> avvia_seriale(
    std::shared_ptr<PortaSeriale> porta, const runtime::Filo& filo, asio::thread_pool& pool,
    std::shared_ptr<UscitaSeriale> uscita) {
    auto coda_byte = std::make_shared<CodaByte>(0, capacita_code);
    auto coda_comandi = std::make_shared<CodaComandi>(0, capacita_code);
    auto ferma = std::make_shared<Watch>(false);
    auto finito = std::make_shared<Watch>(false);
    std::promise<std::optional<ErroreSeriale>> esito;
    auto futuro = esito.get_future();
    auto collegamento = std::make_shared<CollegamentoSeriale>(CodaByte::Mittente(coda_byte),
                                                              CodaComandi::Mittente(coda_comandi), ferma, finito);
    Lavoro lavoro{porta, CodaByte::Ricevitore(coda_byte), coda_byte, CodaComandi::Ricevitore(coda_comandi), ferma, &pool,
                  std::nullopt, 0};
    filo.avvia(compito_seriale(std::move(lavoro), std::move(esito)));
    try {
        std::thread(lettore_seriale, std::move(porta), ferma, finito, std::move(futuro), std::move(uscita)).detach();
    } catch (const std::system_error& e) {
        // The write task is already started and has no reader to stop it. `uscita` gets no `fine`
        // on this path: the caller learns of the failure from the returned error.
        ferma->invia(true);
        return runtime::fallisce(ErroreSeriale::di_sistema(ErroreSeriale::Tipo::Apertura, e.code().value(), e.what()));
    }
    return collegamento;
}

}  // namespace tessivar::seriale
