/*
 * Opens a saved machine as an SSH terminal session by trying its candidate hosts until one gives a
 * terminal. For each host, one callback builds the plan and another makes a fresh output and
 * receiver pair. The receiver of the host that opened is tied to its channel and moved into
 * pompa_canale, which feeds the session's queue on the session's strand. In the other direction,
 * the session writes, resizes and closes through TrasportoSsh.
 */
#include "nucleo/connessioni/term_apri_ssh.hpp"

#include "nucleo/connessioni/apri_ssh.hpp"
#include "nucleo/modello/archivio.hpp"
#include "nucleo/lib/comandi.hpp"
#include "nucleo/sessioni/frame_schermo.hpp"
#include "nucleo/lib/moduli.hpp"
#include "nucleo/lib/stato.hpp"


namespace tessivar::nucleo {

namespace asio = boost::asio;

namespace {

class TrasportoSsh final : public Trasporto {
public:
    explicit TrasportoSsh(TerminaleSsh t) : t_(std::move(t)) {}
    Tipo tipo() const override { return Tipo::Ssh; }
    // The awaited results go through named values: g++ 12 mishandles awaitables inside larger expressions.
    asio::awaitable<bool> scrivi(std::vector<std::uint8_t> dati) override {
        auto scrittura = t_.canale.scrivi(std::move(dati));
        const bool fatto = co_await std::move(scrittura);
        co_return fatto;
    }
    asio::awaitable<EsitoSessione> ridimensiona(std::uint16_t colonne, std::uint16_t righe) override {
        auto cambio = t_.canale.ridimensiona(colonne, righe);
        const auto fatto = co_await std::move(cambio);
        EsitoSessione esito;
        if (!fatto) esito = ssh::testo(fatto.errore());  // the connection kind's text is libssh's own
        co_return esito;
    }
    asio::awaitable<void> chiudi() override {
        // End of input is sent while the connection is still up, then the whole connection is
        // closed. The outcome of the first step is not examined, so a failed send does not stop
        // the close.
        auto eof = t_.canale.invia_eof();
        co_await std::move(eof);
        auto chiusura = ssh::chiudi_connessione(t_.sessione);
        co_await std::move(chiusura);
    }

private:
    TerminaleSsh t_;
};

asio::awaitable<Esito> term_apri_ssh(Contesto& ctx) {
    auto presi = prendi_servizi(ctx.s);
    if (!presi) co_return std::move(presi.errore());
    const auto servizi = std::move(*presi);
    Richiesta richiesta = ctx.argomenti.modulo<Richiesta>("richiesta");
    // The typed password or passphrase lives for this open only.
    struct Cancella {
        std::optional<std::string>& segreto;
        ~Cancella() {
            if (segreto) cancella(*segreto);
        }
    } cancella_segreto{richiesta.segreto};
    const auto canale = ctx.argomenti.canale("canale");
    StatoApp& stato = ctx.s;
    auto [mittente, ricevitore] = nuova_coda_messaggi();

    auto host = host_della_macchina(*servizi, richiesta.macchina);
    if (!host) co_return nuovo_errore("macchina_sparita");

    std::optional<ssh::RicezioneCanale> ricezione;  // of the host being tried
    // Both callbacks capture locals by reference, which holds because this coroutine's frame stays
    // alive while it awaits the opening.
    PianoPerHost piano = [&](const HostCandidato& h) { return piano_dall_archivio(*servizi, richiesta, h); };
    UscitaPerHost uscita = [&] {
        auto [u, r] = ssh::nuova_ricezione();
        // Replaces the receiver of the previous host, so after a success ricezione belongs to the
        // channel that opened.
        ricezione = std::move(r);
        return std::move(u);
    };
    auto apertura = apri_sui_candidati(std::move(*host), std::move(piano), std::move(uscita));
    auto aperto = co_await std::move(apertura);
    if (!aperto) co_return std::move(aperto.errore());
    auto& terminale = *aperto;
    // Must happen before the receiver is moved into the pump and before terminale is moved into
    // the transport.
    ricezione->collega(terminale.canale);
    const auto filo = stato.runtime.nuovo_filo();
    // The pump gets its own copy of mittente, since the original is moved into the registration
    // below. What it sends before then waits in the queue.
    filo.avvia(pompa_canale(std::move(*ricezione), mittente));
    // Limits the requested size before it is narrowed to 16 bits: 65616 columns become 1000, where
    // a bare cast would give 80.
    const auto [colonne, righe] = limita_dimensioni(richiesta.colonne, richiesta.righe);
    const auto id = registra_sessione(stato.registro_sessioni, filo,
                                      std::make_shared<TrasportoSsh>(std::move(terminale)), colonne, righe,
                                      std::move(mittente), std::move(ricevitore), canale);
    co_return nlohmann::json(id);
}

}  // namespace

asio::awaitable<void> pompa_canale(ssh::RicezioneCanale ricezione, MittenteMessaggi messaggi) {
    for (;;) {
        auto ricevuto = ricezione.ricevi();
        auto m = co_await std::move(ricevuto);
        // The end arrives through the same receiver as the data, and each block is awaited before
        // the next receive, so the end event is queued behind the output that preceded it.
        if (auto* fine = std::get_if<ssh::FineCanale>(&m)) {
            messaggi.invia(MessaggioSessione{MessaggioSessione::Evento{evento_fine_codice(fine->codice)}});
            co_return;
        }
        // A screen task that is gone answers false: the channel is still drained until it ends.
        auto invio = invia_dati(messaggi, std::move(std::get<0>(m)));
        co_await std::move(invio);
    }
}

void registra_comandi_ssh(GestoreComandi& gestore) { gestore.registra("term_apri_ssh", CorpoAsincrono(term_apri_ssh)); }

}  // namespace tessivar::nucleo
