/*
 * Runs the page's calls one at a time on a delivery thread that starts with the object but waits
 * until `imposta_app` has published the state. Calls queued earlier are kept and served then. The
 * mutex guards the queue, the end flag and the publishing of `stato_`; commands run outside it, so
 * `invoca` does not wait for them.
 */
#include "nucleo/lib/nucleo.hpp"

namespace tessivar::nucleo {

Nucleo::Nucleo(Applicazione& app) : app_(app) {
    // Before the thread starts, so the command table is complete when it is first read.
    registra_comandi(gestore_);
    consegna_ = std::thread([this] { consegna(); });
}

Nucleo::~Nucleo() {
    {
        std::lock_guard lock(mutex_);
        fine_ = true;
    }
    arrivo_.notify_one();
    // Joined before the runtime stops, so no command can be spawned onto a stopped runtime.
    consegna_.join();
    runtime_.ferma();
}

std::optional<std::string> Nucleo::imposta_app() {
    const auto cartella = cartella_dati_applicazione();
    if (!cartella) return "cannot determine the application data folder (neither XDG_DATA_HOME nor HOME is set)";
    auto stato = std::make_unique<StatoApp>(runtime_);
    stato->percorso_archivio = *cartella / "archivio.bin";
    stato->portachiavi_sistema = std::make_shared<PortachiaviSistema>();
    auto servizi = crea_servizi(*stato, app_);
    // A failed archive still yields a state, so commands are served and can report the start-up
    // error.
    if (servizi)
        stato->servizi.sostituisci(std::move(*servizi));
    else
        stato->errore_avvio.sostituisci(testo_errore_avvio(servizi.errore()));
    {
        std::lock_guard lock(mutex_);
        stato_ = std::move(stato);
    }
    arrivo_.notify_one();
    return std::nullopt;
}

void Nucleo::invoca(Invocazione invocazione) {
    {
        std::lock_guard lock(mutex_);
        coda_.push_back(std::move(invocazione));
    }
    arrivo_.notify_one();
}

void Nucleo::consegna() {
    while (true) {
        Invocazione inv;
        {
            std::unique_lock lock(mutex_);
            // No command is served before the state exists.
            arrivo_.wait(lock, [this] { return fine_ || (stato_ && !coda_.empty()); });
            if (fine_) return;
            inv = std::move(coda_.front());
            coda_.pop_front();
        }
        // Kept aside because `gestisci` receives `inv` itself, and both are needed if it refuses.
        const std::string nome = inv.nome;
        auto risposta = inv.risposta;
        if (!gestore_.gestisci(inv, *stato_, app_)) risposta->rifiuta("Command " + nome + " not found");
    }
}

}  // namespace tessivar::nucleo
