/*
 * Holds what the engine keeps between calls: the prepared vault and the event stream's stop
 * source, each behind its own mutex, the atomic generation and stop flag, and each account's
 * synchronisation state inside the shared archive. Account reads and writes run inside the
 * archive's `con`, and each write saves the file before leaving it. Long-running work takes the
 * generation at its start and hands it back with its results, so that the guarded saves refuse
 * them once the session has moved on.
 */
#include "nucleo/sincro/sincro.hpp"

namespace tessivar::nucleo {

Sincro::Sincro(std::string nome_dispositivo, std::shared_ptr<ArchivioCondiviso> archivio,
               std::shared_ptr<ClienteServer> cliente, std::shared_ptr<Account> account,
               std::shared_ptr<Portachiavi> portachiavi, std::string piattaforma,
               std::shared_ptr<runtime::Notifica> avviso_modifiche, runtime::asio::thread_pool& bloccante)
    : nome_dispositivo_(std::move(nome_dispositivo)),
      archivio_(std::move(archivio)),
      cliente_(std::move(cliente)),
      account_(std::move(account)),
      portachiavi_(std::move(portachiavi)),
      piattaforma_(std::move(piattaforma)),
      avviso_modifiche_(std::move(avviso_modifiche)),
      bloccante_(bloccante) {}

void Sincro::metti_cassaforte_aperta(CassaforteAperta c) {
    // Declared outside the locked block so that a replaced vault is destroyed after the mutex is
    // released.
    std::optional<CassaforteAperta> vecchia;
    {
        std::lock_guard lock(mutex_aperta_);
        vecchia = std::exchange(cassaforte_aperta_, std::move(c));
    }
}

std::optional<CassaforteAperta> Sincro::prendi_cassaforte_aperta() {
    std::lock_guard lock(mutex_aperta_);
    // The exchange leaves the slot truly empty; a plain move would leave the optional engaged
    // around moved-from keys.
    return std::exchange(cassaforte_aperta_, std::nullopt);
}

std::optional<Sincro::CopiaAperta> Sincro::copia_cassaforte_aperta() const {
    std::lock_guard lock(mutex_aperta_);
    if (!cassaforte_aperta_) return std::nullopt;
    return CopiaAperta{cassaforte_aperta_->buste, cassaforte_aperta_->chiavi.master.copia()};
}

void Sincro::svuota_cassaforte_aperta() { (void)prendi_cassaforte_aperta(); }  // the keys wipe themselves

void Sincro::segui_eventi(std::shared_ptr<std::stop_source> fermo) {
    std::lock_guard lock(mutex_eventi_);
    fermo_eventi_ = std::move(fermo);
}

void Sincro::interrompi_eventi() {
    // The stop is requested outside the mutex because stop callbacks run inside request_stop, and
    // one that called segui_eventi would deadlock. The shared copy keeps the source alive if it is
    // replaced meanwhile.
    std::shared_ptr<std::stop_source> fermo;
    {
        std::lock_guard lock(mutex_eventi_);
        fermo = fermo_eventi_;
    }
    if (fermo) fermo->request_stop();
}

void Sincro::fine_sessione() {
    // Raised before the stream is interrupted, so the stream, once woken, already finds a
    // different generation.
    generazione_sync_.fetch_add(1);  // a pass or stream under way sees its session over
    interrompi_eventi();
}

void Sincro::ferma() {
    // Set before the wake-ups below, so a task they wake finds the engine stopped. The change
    // notice stores a permit, so it also reaches a loop that has not begun waiting.
    fermato_.store(true);
    fine_sessione();
    svuota_cassaforte_aperta();
    avviso_chiave_.sveglia_in_attesa();
    avviso_modifiche_->notifica_uno();
}

ErroreSync codice_da_risposta(const ErroreServer& e) {
    // The server's code matters only for 403 and 404: a 404 "cassaforte" gives spenta, a 403
    // "dispositivo" gives ignoto. A 503 falls to the default and gives rete, a 409 gives ignoto.
    switch (e.stato) {
        case 401: return ErroreSync::serve_login;
        case 403: return e.codice == "gruppo" ? ErroreSync::non_autorizzato : ErroreSync::ignoto;
        case 404: return e.codice == "cassaforte" ? ErroreSync::spenta : ErroreSync::ignoto;
        case 412: return ErroreSync::buste_cambiate;
        case 413: return ErroreSync::quota;
        case 429: return ErroreSync::troppe_richieste;
        default: return e.stato >= 500 ? ErroreSync::rete : ErroreSync::ignoto;
    }
}

template <class F>
auto Sincro::leggi_conto(const std::string& uid, F f) {
    // The callbacks return by value, so the caller holds a copy that stays valid after the lock is
    // released.
    return archivio_->con([&](Archivio& a) { return f(inserisci_voce_mappa(a, uid)); });
}

template <class F>
EsitoScritturaConto Sincro::scrivi_conto(const std::string& uid, F f) {
    return archivio_->con([&](Archivio& a) -> EsitoScritturaConto {
        f(a, inserisci_voce_mappa(a, uid));
        return salva_archivio(a);
    });
}

bool Sincro::dati_di_altro_account(const std::string& uid) {
    // An archive bound to nobody answers false, which leaves it free for the first account.
    return archivio_->con([&](Archivio& a) { return a.contenuto.legato_a && *a.contenuto.legato_a != uid; });
}
std::optional<std::string> Sincro::leggi_etag(const std::string& uid) {
    return leggi_conto(uid, [](const StatoConto& c) { return c.etag; });
}
std::optional<std::string> Sincro::leggi_dispositivo(const std::string& uid) {
    return leggi_conto(uid, [](const StatoConto& c) { return c.dispositivo; });
}
std::optional<std::string> Sincro::leggi_impronta_chiave(const std::string& uid) {
    return leggi_conto(uid, [](const StatoConto& c) { return c.impronta_chiave; });
}
std::pair<std::optional<cassaforte::Visto>, std::optional<std::string>> Sincro::leggi_visto_ed_etag(
    const std::string& uid) {
    // Both are read under one lock, so no write can fall between checkpoint and etag.
    return leggi_conto(uid, [](const StatoConto& c) { return std::pair(c.visto, c.etag); });
}
Sincro::StatoDispositivo Sincro::leggi_stato_dispositivo(const std::string& uid) {
    return leggi_conto(uid, [](const StatoConto& c) { return StatoDispositivo{c.dispositivo, c.allarme.has_value(), c.revocato}; });
}
bool Sincro::ha_allarme(const std::string& uid) {
    // Presence alone counts: an alarm with an empty text is still an alarm.
    return leggi_conto(uid, [](const StatoConto& c) { return c.allarme.has_value(); });
}
std::uint64_t Sincro::leggi_contatore_visto(const std::string& uid) {
    // No checkpoint reads as 0, so after azzera_storia_sync the counter is 0 again.
    return leggi_conto(uid, [](const StatoConto& c) { return c.visto ? c.visto->contatore : 0; });
}

EsitoScritturaConto Sincro::togli_allarme(const std::string& uid) {
    return scrivi_conto(uid, [](Archivio&, StatoConto& c) { c.allarme.reset(); });
}
EsitoScritturaConto Sincro::annulla_revoca(const std::string& uid) {
    return scrivi_conto(uid, [](Archivio&, StatoConto& c) { c.revocato = false; });
}
EsitoScritturaConto Sincro::salva_impronta_chiave(const std::string& uid, std::string impronta) {
    return scrivi_conto(uid, [&](Archivio&, StatoConto& c) { c.impronta_chiave = std::move(impronta); });
}
EsitoScritturaConto Sincro::salva_dispositivo(const std::string& uid, std::string id) {
    // New id and cleared revocation go into one save, the reverse of segna_revocato.
    return scrivi_conto(uid, [&](Archivio&, StatoConto& c) {
        c.dispositivo = std::move(id);
        c.revocato = false;
    });
}
EsitoScritturaConto Sincro::lega_account(const std::string& uid, std::string etag) {
    // Owner, etag and the dropped key fingerprint share one save. From here dati_di_altro_account
    // is true for every other uid.
    return scrivi_conto(uid, [&](Archivio& a, StatoConto& c) {
        a.contenuto.legato_a = uid;
        c.etag = std::move(etag);
        c.impronta_chiave.reset();
    });
}
EsitoScritturaConto Sincro::segna_revocato(const std::string& uid) {
    return scrivi_conto(uid, [](Archivio&, StatoConto& c) {
        c.dispositivo.reset();
        c.revocato = true;
    });
}
EsitoScritturaConto Sincro::azzera_storia_sync(const std::string& uid) {
    // The device id, the revocation, the alarm and the archive's owner are left as they are.
    return scrivi_conto(uid, [](Archivio&, StatoConto& c) {
        c.visto.reset();
        c.etag.reset();
        c.impronta_chiave.reset();
        c.base.clear();
    });
}

EsitoSyncVuoto Sincro::sessione_valida(const std::string& uid, std::uint64_t generazione) {
    // The generation catches what the uid cannot: work begun at 3 is refused at 4 even if the same
    // user has signed in again.
    if (fermato() || generazione_sync_.load() != generazione) return ErroreSync::serve_login;
    const auto attuale = account_->uid_corrente();
    if (!attuale || *attuale != uid) return ErroreSync::serve_login;
    return runtime::Vuoto{};
}

EsitoSyncVuoto Sincro::salva_se_valida(const std::string& uid, std::uint64_t generazione,
                                       std::optional<std::string> StatoConto::*campo, std::string testo) {
    return archivio_->con([&](Archivio& a) -> EsitoSyncVuoto {
        // Checked with the archive lock already held, so a session that ended while this call
        // waited for it writes nothing.
        if (auto valida = sessione_valida(uid, generazione); !valida) return valida;
        inserisci_voce_mappa(a, uid).*campo = std::move(testo);
        if (!salva_archivio(a)) return ErroreSync::archivio;
        return runtime::Vuoto{};
    });
}

EsitoSyncVuoto Sincro::salva_allarme(const std::string& uid, std::uint64_t generazione, std::string testo) {
    return salva_se_valida(uid, generazione, &StatoConto::allarme, std::move(testo));
}
EsitoSyncVuoto Sincro::salva_etag(const std::string& uid, std::uint64_t generazione, std::string etag) {
    return salva_se_valida(uid, generazione, &StatoConto::etag, std::move(etag));
}

}  // namespace tessivar::nucleo
