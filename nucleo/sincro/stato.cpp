#include "nucleo/sincro/sincro.hpp"

namespace tessivar::nucleo {

Sincro::Sincro(std::string nome_dispositivo_, std::shared_ptr<ArchivioCondiviso> archivio_,
               std::shared_ptr<ClienteServer> cliente_, std::shared_ptr<Account> account_,
               std::shared_ptr<Portachiavi> portachiavi_, std::string piattaforma_,
               std::shared_ptr<runtime::Notifica> avviso_modifiche_, runtime::asio::thread_pool& bloccante_)
    : nome_dispositivo(std::move(nome_dispositivo_)),
      archivio(std::move(archivio_)),
      cliente(std::move(cliente_)),
      account(std::move(account_)),
      portachiavi(std::move(portachiavi_)),
      piattaforma(std::move(piattaforma_)),
      avviso_modifiche(std::move(avviso_modifiche_)),
      bloccante(bloccante_) {}

void Sincro::metti_cassaforte_aperta(CassaforteAperta c) {
    std::optional<CassaforteAperta> vecchia;
    {
        std::lock_guard lock(mutex_aperta_);
        vecchia = std::exchange(cassaforte_aperta_, std::move(c));
    }
}

std::optional<CassaforteAperta> Sincro::prendi_cassaforte_aperta() {
    std::lock_guard lock(mutex_aperta_);
    return std::exchange(cassaforte_aperta_, std::nullopt);
}

std::optional<Sincro::CopiaAperta> Sincro::copia_cassaforte_aperta() const {
    std::lock_guard lock(mutex_aperta_);
    if (!cassaforte_aperta_) return std::nullopt;
    return CopiaAperta{cassaforte_aperta_->buste, cassaforte_aperta_->chiavi.master.copia()};
}

bool Sincro::ha_cassaforte_aperta() const {
    std::lock_guard lock(mutex_aperta_);
    return cassaforte_aperta_.has_value();
}

void Sincro::svuota_cassaforte_aperta() { (void)prendi_cassaforte_aperta(); }  // the keys wipe themselves

void Sincro::segui_eventi(std::shared_ptr<std::stop_source> fermo) {
    std::lock_guard lock(mutex_eventi_);
    fermo_eventi_ = std::move(fermo);
}

void Sincro::interrompi_eventi() {
    std::shared_ptr<std::stop_source> fermo;
    {
        std::lock_guard lock(mutex_eventi_);
        fermo = fermo_eventi_;
    }
    if (fermo) fermo->request_stop();
}

void Sincro::ferma() {
    fermato_.store(true);
    generazione_sync.fetch_add(1);  // a pass or stream under way sees its session over
    interrompi_eventi();
    svuota_cassaforte_aperta();
    avviso_chiave.sveglia_in_attesa();
    avviso_modifiche->notifica_uno();
}

ErroreSync codice_da_risposta(const ErroreServer& e) {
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

namespace {

template <class F>
auto leggi(Sincro& s, const std::string& uid, F f) {
    return s.archivio->con([&](Archivio& a) { return f(inserisci_voce_mappa(a, uid)); });
}

template <class F>
std::optional<ErroreArchivio> scrivi(Sincro& s, const std::string& uid, F f) {
    return s.archivio->con([&](Archivio& a) {
        f(a, inserisci_voce_mappa(a, uid));
        return salva_archivio(a);
    });
}

}  // namespace

bool dati_di_altro_account(Sincro& s, const std::string& uid) {
    return s.archivio->con([&](Archivio& a) { return a.contenuto.legato_a && *a.contenuto.legato_a != uid; });
}
std::optional<std::string> leggi_etag(Sincro& s, const std::string& uid) {
    return leggi(s, uid, [](const StatoConto& c) { return c.etag; });
}
std::optional<std::string> leggi_dispositivo(Sincro& s, const std::string& uid) {
    return leggi(s, uid, [](const StatoConto& c) { return c.dispositivo; });
}
std::optional<std::string> leggi_impronta_chiave(Sincro& s, const std::string& uid) {
    return leggi(s, uid, [](const StatoConto& c) { return c.impronta_chiave; });
}
std::pair<std::optional<cassaforte::Visto>, std::optional<std::string>> leggi_visto_ed_etag(Sincro& s,
                                                                                           const std::string& uid) {
    return leggi(s, uid, [](const StatoConto& c) { return std::pair(c.visto, c.etag); });
}
StatoDispositivo leggi_stato_dispositivo(Sincro& s, const std::string& uid) {
    return leggi(s, uid, [](const StatoConto& c) { return StatoDispositivo{c.dispositivo, c.allarme.has_value(), c.revocato}; });
}
bool ha_allarme(Sincro& s, const std::string& uid) {
    return leggi(s, uid, [](const StatoConto& c) { return c.allarme.has_value(); });
}
std::uint64_t leggi_contatore_visto(Sincro& s, const std::string& uid) {
    return leggi(s, uid, [](const StatoConto& c) { return c.visto ? c.visto->contatore : 0; });
}

std::optional<ErroreArchivio> togli_allarme(Sincro& s, const std::string& uid) {
    return scrivi(s, uid, [](Archivio&, StatoConto& c) { c.allarme.reset(); });
}
std::optional<ErroreArchivio> annulla_revoca(Sincro& s, const std::string& uid) {
    return scrivi(s, uid, [](Archivio&, StatoConto& c) { c.revocato = false; });
}
std::optional<ErroreArchivio> salva_impronta_chiave(Sincro& s, const std::string& uid, std::string impronta) {
    return scrivi(s, uid, [&](Archivio&, StatoConto& c) { c.impronta_chiave = std::move(impronta); });
}
std::optional<ErroreArchivio> salva_dispositivo(Sincro& s, const std::string& uid, std::string id) {
    return scrivi(s, uid, [&](Archivio&, StatoConto& c) {
        c.dispositivo = std::move(id);
        c.revocato = false;
    });
}
std::optional<ErroreArchivio> lega_account(Sincro& s, const std::string& uid, std::string etag) {
    return scrivi(s, uid, [&](Archivio& a, StatoConto& c) {
        a.contenuto.legato_a = uid;
        c.etag = std::move(etag);
        c.impronta_chiave.reset();
    });
}
std::optional<ErroreArchivio> segna_revocato(Sincro& s, const std::string& uid) {
    return scrivi(s, uid, [](Archivio&, StatoConto& c) {
        c.dispositivo.reset();
        c.revocato = true;
    });
}
std::optional<ErroreArchivio> azzera_storia_sync(Sincro& s, const std::string& uid) {
    return scrivi(s, uid, [](Archivio&, StatoConto& c) {
        c.visto.reset();
        c.etag.reset();
        c.impronta_chiave.reset();
        c.base.clear();
    });
}

std::optional<ErroreSync> sessione_valida(Sincro& s, const std::string& uid, std::uint64_t generazione) {
    if (s.fermato() || s.generazione_sync.load() != generazione) return ErroreSync::serve_login;
    const auto attuale = s.account->uid_corrente();
    if (!attuale || *attuale != uid) return ErroreSync::serve_login;
    return std::nullopt;
}

namespace {

std::optional<ErroreSync> salva_se_valida(Sincro& s, const std::string& uid, std::uint64_t generazione,
                                          std::optional<std::string> StatoConto::*campo, std::string testo) {
    return s.archivio->con([&](Archivio& a) -> std::optional<ErroreSync> {
        if (auto e = sessione_valida(s, uid, generazione)) return e;
        inserisci_voce_mappa(a, uid).*campo = std::move(testo);
        if (salva_archivio(a)) return ErroreSync::archivio;
        return std::nullopt;
    });
}

}  // namespace

std::optional<ErroreSync> salva_allarme(Sincro& s, const std::string& uid, std::uint64_t generazione, std::string testo) {
    return salva_se_valida(s, uid, generazione, &StatoConto::allarme, std::move(testo));
}
std::optional<ErroreSync> salva_etag(Sincro& s, const std::string& uid, std::uint64_t generazione, std::string etag) {
    return salva_se_valida(s, uid, generazione, &StatoConto::etag, std::move(etag));
}

}  // namespace tessivar::nucleo
