/*
 * Opens a connection stored in the archive's local list as a terminal session, over Telnet or a
 * serial port. term_apri_locale copies the record out of the archive and picks the branch by its
 * "protocollo"; the Telnet branch is here, the serial one is apri_seriale. apri_telnet checks port
 * and consent, connects, starts the link and registers the session. From then on the session
 * writes through TrasportoTelnet, and the link delivers through UscitaSessione into the queue
 * whose receiving end the session was given.
 */
#include "nucleo/connessioni/term_apri_locale.hpp"

#include "motori/telnet/collegamento.hpp"
#include "nucleo/connessioni/locale_seriale.hpp"
#include "nucleo/lib/comandi.hpp"
#include "nucleo/lib/moduli.hpp"
#include "nucleo/lib/stato.hpp"
#include "nucleo/modello/archivio.hpp"
#include "nucleo/sessioni/frame_schermo.hpp"

#include <algorithm>

namespace tessivar::nucleo {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Shares ownership of the link, so the link lives at least as long as the transport that the
// session holds.
class TrasportoTelnet final : public Trasporto {
public:
    explicit TrasportoTelnet(std::shared_ptr<telnet::CollegamentoTelnet> c) : c_(std::move(c)) {}
    Tipo tipo() const override { return Tipo::Telnet; }
    asio::awaitable<bool> scrivi(std::vector<std::uint8_t> dati) override {
        auto invio = c_->invia_byte_telnet(std::move(dati));
        const auto inviati = co_await std::move(invio);
        co_return inviati.ha_valore();
    }
    // Unlike the serial transport, this one passes the new size on to the link. An empty outcome
    // means success, otherwise it holds the error text.
    asio::awaitable<EsitoSessione> ridimensiona(std::uint16_t colonne, std::uint16_t righe) override {
        EsitoSessione esito;
        if (auto cambio = c_->ridimensiona_telnet(colonne, righe); !cambio) esito = cambio.errore().messaggio();
        co_return esito;
    }
    asio::awaitable<void> chiudi() override {
        // The close is a plain call with nothing to await; the co_return is what makes this
        // function a coroutine, as its return type requires.
        c_->chiudi_telnet();
        co_return;
    }
    bool eco_remota() const override { return c_->eco_remota(); }

private:
    std::shared_ptr<telnet::CollegamentoTelnet> c_;
};

// The Telnet reader's way into the session: data waits while the screen task is behind, the end is queued last.
class UscitaSessione final : public telnet::UscitaTelnet {
public:
    explicit UscitaSessione(MittenteMessaggi m) : m_(std::move(m)) {}
    // Suspends instead of blocking the thread, so the strand stays free for the session's other
    // tasks while the queue is full.
    asio::awaitable<void> dati(std::vector<std::uint8_t> byte) override {
        auto invio = invia_dati(m_, std::move(byte));
        co_await std::move(invio);  // a session that is gone drops the data
    }
    void fine(std::optional<telnet::ErroreTelnet> motivo) override {
        MessaggioSessione evento{MessaggioSessione::Evento{evento_fine_link(motivo)}};
        (void)m_.invia(std::move(evento));
    }

private:
    MittenteMessaggi m_;
};

ErroreComando errore_telnet(std::string codice, const telnet::ErroreTelnet& e) {
    return errore_con_dettaglio(std::move(codice), e.messaggio());
}

// Returns a copy, because the record is used across awaits long after the archive callback has
// ended. Entries that are not objects or have no text id are skipped, and the first match wins.
std::optional<json> trova_locale(const Archivio& a, const std::string& id) {
    for (const auto& v : a.contenuto.solo_qui) {
        if (!v.is_object()) continue;
        const auto it = v.find("id");
        if (it != v.end() && it->is_string() && it->get_ref<const std::string&>() == id) return v;
    }
    return std::nullopt;
}

std::string testo_o_vuoto(const json& record, const char* chiave) {
    const auto it = record.find(chiave);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The references stay valid across the awaits because term_apri_locale keeps both objects in its
// own frame until this coroutine ends.
asio::awaitable<Esito> apri_telnet(StatoApp& stato, const json& record, const ApriLocale& richiesta,
                                   std::shared_ptr<Canale> canale) {
    // The port is checked before consent, so a record with a bad port gives "modulo" even when
    // clear text was not accepted.
    const auto porta = porta_telnet(record);
    if (!porta) co_return porta.errore();
    // Nothing has touched the network yet: without the user's consent to an unencrypted connection
    // no socket is opened.
    if (!richiesta.accettoInChiaro) co_return nuovo_errore("telnet_non_confermato");
    const auto host = testo_o_vuoto(record, "host");
    // The link's tasks and the session's share one strand, the one the socket is made on.
    const auto filo = stato.runtime.nuovo_filo();
    auto connessione =
        telnet::connetti_telnet(filo, host, *porta, telnet::limite_connessione);
    auto connesso = co_await std::move(connessione);
    if (!connesso) co_return errore_telnet("connessione", connesso.errore());
    auto [mittente, ricevitore] = nuova_coda_messaggi();
    // The output copies mittente before registra_sessione takes the original. Data that arrives in
    // between waits in the queue until the session has the receiving end.
    auto collegamento = telnet::avvia_telnet(filo, std::move(connesso).valore(), richiesta.colonne,
                                             richiesta.righe, std::make_shared<UscitaSessione>(mittente));
    const auto id = registra_sessione(stato.registro_sessioni, filo,
                                      std::make_shared<TrasportoTelnet>(std::move(collegamento)), richiesta.colonne,
                                      richiesta.righe, std::move(mittente), std::move(ricevitore), std::move(canale));
    co_return json(id);
}

asio::awaitable<Esito> term_apri_locale(Contesto& ctx) {
    auto presi = prendi_servizi(ctx.s);
    if (!presi) co_return std::move(presi.errore());
    const auto servizi = std::move(*presi);
    const auto richiesta = ctx.argomenti.modulo<ApriLocale>("richiesta");
    auto canale = ctx.argomenti.canale("canale");
    const auto record = servizi->archivio->con([&](Archivio& a) { return trova_locale(a, richiesta.id); });
    if (!record) co_return nuovo_errore("macchina_sparita");
    const auto protocollo = record->find("protocollo");
    // Anything other than "telnet", a missing protocol included, goes to the serial branch, where
    // the settings check decides whether the record is usable.
    if (protocollo != record->end() && *protocollo == "telnet") {
        auto apertura = apri_telnet(ctx.s, *record, richiesta, std::move(canale));
        auto esito = co_await std::move(apertura);
        co_return esito;
    }
    auto apertura = apri_seriale(ctx.s, *record, richiesta, std::move(canale));
    auto esito = co_await std::move(apertura);
    co_return esito;
}

}  // namespace

EsitoComando<std::uint16_t> porta_telnet(const json& record) {
    constexpr std::uint16_t predefinita = 23;
    const auto it = record.find("port");
    if (it == record.end() || !it->is_number()) return predefinita;
    // A non-number has already given 23, so the text "2323" yields 23 while the number 2323 yields
    // 2323. The range is tested on 64 bits before narrowing; otherwise 65559 would wrap to 23.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() >= 1 && it->get<std::uint64_t>() <= 65535)
        return std::uint16_t(it->get<std::uint64_t>());
    // A json built from a signed C++ integer is stored as signed and fails the unsigned test
    // above. Zero, negatives, 70000 and fractions such as 22.5 pass neither test and end as
    // "modulo".
    if (it->is_number_integer() && it->get<std::int64_t>() >= 1 && it->get<std::int64_t>() <= 65535)
        return std::uint16_t(it->get<std::int64_t>());
    return nuovo_errore("modulo");
}

void registra_comandi_locali(GestoreComandi& gestore) {
    gestore.registra("term_apri_locale", CorpoAsincrono(term_apri_locale));
    registra_segnale_seriale(gestore);
}

}  // namespace tessivar::nucleo
