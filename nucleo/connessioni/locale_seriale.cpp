/*
 * Turns a stored serial record into a running terminal session and drives the control lines of one
 * already open. apri_seriale checks the record, opens the port, starts the link and registers a
 * session whose transport wraps that link. Outgoing bytes pass from the session through
 * TrasportoSeriale to the link, while bytes from the port pass through UscitaSessione into the
 * message queue. The queue has to exist before the link starts, because the link's output holds
 * its sending end. seriale_segnale looks a session up by id and reaches the link through the same
 * transport.
 */
#include "nucleo/connessioni/locale_seriale.hpp"

#include "motori/seriale/collegamento.hpp"
#include "nucleo/lib/comandi.hpp"
#include "nucleo/lib/moduli.hpp"
#include "nucleo/lib/stato.hpp"
#include "nucleo/modello/modello.hpp"
#include "nucleo/sessioni/frame_schermo.hpp"

namespace tessivar::nucleo {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

class TrasportoSeriale final : public Trasporto {
public:
    explicit TrasportoSeriale(std::shared_ptr<seriale::CollegamentoSeriale> c) : c_(std::move(c)) {}
    Tipo tipo() const override { return Tipo::Seriale; }
    // A link error is reduced to false here; its text is not passed on.
    asio::awaitable<bool> scrivi(std::vector<std::uint8_t> dati) override {
        auto invio = c_->invia_byte_seriale(std::move(dati));
        const auto inviati = co_await std::move(invio);
        co_return inviati.ha_valore();
    }
    // The size is ignored, as a serial line has no columns or rows to announce. An empty outcome
    // means success, otherwise it carries the link's error text.
    asio::awaitable<EsitoSessione> ridimensiona(std::uint16_t, std::uint16_t) override {
        EsitoSessione esito;
        if (auto cambio = c_->ridimensiona_seriale(); !cambio) esito = cambio.errore().messaggio();
        co_return esito;
    }
    asio::awaitable<void> chiudi() override {
        auto chiusura = c_->chiudi_seriale();
        co_await std::move(chiusura);
    }
    seriale::CollegamentoSeriale& collegamento() { return *c_; }

private:
    std::shared_ptr<seriale::CollegamentoSeriale> c_;
};

class UscitaSessione final : public seriale::UscitaSeriale {
public:
    explicit UscitaSessione(MittenteMessaggi m) : m_(std::move(m)) {}
    // Uses the blocking send because this is a plain function with nothing to suspend on; the
    // result goes back to the link.
    bool dati(std::vector<std::uint8_t> byte) override { return invia_dati_bloccante(m_, std::move(byte)); }
    void fine(std::optional<seriale::ErroreSeriale> motivo) override {
        MessaggioSessione evento{MessaggioSessione::Evento{evento_fine_link(motivo)}};
        (void)m_.invia(std::move(evento));  // dropped when the session is gone
    }

private:
    MittenteMessaggi m_;
};

// Position of v in the list, so the order of the names sets the number: "dispari" in {"nessuna",
// "pari", "dispari"} gives 2. No match gives 0, the same as the first name, so v must be validated
// beforehand.
std::uint8_t indice(const json& v, std::initializer_list<const char*> valori) {
    std::uint8_t i = 0;
    for (const char* x : valori) {
        if (v == x) return i;
        ++i;
    }
    return 0;
}

runtime::Risultato<std::shared_ptr<seriale::PortaSeriale>, seriale::ErroreSeriale> apri(
    const std::string& percorso, seriale::ImpostazioniSeriale i) {
    return seriale::apri_porta(percorso, i);
}

// The failures of the command itself, with the core's text.
ErroreComando rifiuto_segnale(std::string dettaglio) { return errore_con_dettaglio("seriale", std::move(dettaglio)); }

asio::awaitable<Esito> seriale_segnale(Contesto& ctx) {
    const auto& a = ctx.argomenti;
    auto trovata = trova_sessione(ctx.s.registro_sessioni, a.u32("id"));
    if (auto* e = std::get_if<std::string>(&trovata)) co_return rifiuto_segnale(*e);
    // The registry also holds Telnet and SSH sessions, for which the cast gives null. trovata
    // stays in the coroutine frame, so the session it holds outlives the awaits below.
    auto* trasporto = dynamic_cast<TrasportoSeriale*>(std::get<Sessione>(trovata).trasporto.get());
    if (!trasporto) co_return rifiuto_segnale("non è una sessione seriale");
    auto& c = trasporto->collegamento();
    const auto& tipo = a.testo("tipo");
    seriale::EsitoSerialeVuoto segnale;
    if (tipo == "dtr") {
        segnale = co_await c.segnale_dtr(a.booleano("attivo"));
    } else if (tipo == "rts") {
        segnale = co_await c.segnale_rts(a.booleano("attivo"));
    } else if (tipo == "break") {
        // A break has a fixed duration and does not read "attivo", which the other two signals
        // need.
        segnale = co_await c.segnale_break(seriale::durata_break);
    } else {
        co_return rifiuto_segnale("segnale sconosciuto");
    }
    if (!segnale) co_return errore_seriale("seriale", segnale.errore());
    co_return Esito();
}

}  // namespace

EsitoComando<seriale::ImpostazioniSeriale> leggi_impostazioni_seriale(const json& record) {
    // Has to come first: operator[] on a const json is undefined for a missing key, and the get
    // calls throw on a wrong type.
    if (auto valide = controlla_impostazioni_seriale(record); !valide) return std::move(valide.errore());
    seriale::ImpostazioniSeriale i;
    i.velocita = record["velocita"].get<std::uint32_t>();
    // Data bits are kept as an offset from 5, so 8 becomes 3.
    i.dati = std::uint8_t(record["dati"].get<std::uint64_t>() - 5);
    i.parita = indice(record["parita"], {"nessuna", "pari", "dispari"});
    i.stop = record["stop"].get<std::uint64_t>() == 2;
    i.flusso = indice(record["flusso"], {"nessuno", "rtscts", "xonxoff"});
    return i;
}

asio::awaitable<Esito> apri_seriale(StatoApp& stato, const json& record, const ApriLocale& richiesta,
                                    std::shared_ptr<Canale> canale) {
    const auto impostazioni = leggi_impostazioni_seriale(record);
    if (!impostazioni) co_return impostazioni.errore();
    const auto it = record.find("percorso");
    // A missing or non-text path becomes an empty string and is left for the opening to judge.
    const std::string percorso = it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
    runtime::Risultato<std::shared_ptr<seriale::PortaSeriale>, seriale::ErroreSeriale> aperta;
    // The job works on its own copies of the path and settings. An exception that comes out of it
    // is reported under the same "seriale" code as a port that fails to open.
    try {
        // Named before the co_await: g++ 12 destroys the captures of a temporary inside a co_await twice.
        auto lavoro = runtime::in_bloccante(stato.runtime.pool_bloccante(),
                                            [percorso, i = *impostazioni] {
                                                return apri(percorso, i);
                                            });
        aperta = co_await std::move(lavoro);
    } catch (const std::exception& e) {
        co_return errore_da("seriale", e);
    }
    if (!aperta) co_return errore_seriale("seriale", aperta.errore());
    auto [mittente, ricevitore] = nuova_coda_messaggi();
    // The write task and the session's own tasks share the session's strand.
    const auto filo = stato.runtime.nuovo_filo();
    auto avviato = seriale::avvia_seriale(std::move(aperta).valore(), filo, stato.runtime.pool_bloccante(),
                                          std::make_shared<UscitaSessione>(mittente));
    if (!avviato) co_return errore_seriale("seriale", avviato.errore());
    // Registration comes last, so a failed open or start leaves no session behind. The link's
    // output took its own copy of mittente, which is why the original can be moved away here.
    const auto id = registra_sessione(
        stato.registro_sessioni, filo,
        std::make_shared<TrasportoSeriale>(std::move(avviato).valore()),
        richiesta.colonne, richiesta.righe, std::move(mittente), std::move(ricevitore), std::move(canale));
    co_return json(id);
}

void registra_segnale_seriale(GestoreComandi& gestore) {
    gestore.registra("seriale_segnale", CorpoAsincrono(seriale_segnale));
}

}  // namespace tessivar::nucleo
