#pragma once
// The synchronisation engine: one per services set, holding the archive, the sync-server client, the Account and
// the credential store, the pass mutex, the generation, the prepared vault and the two notifiers. The account's
// synchronisation state lives in the archive (`conti`); the small locked operations below are the only way to
// read or change it. Also here: the error of this subsystem and its reduction to the page's kinds, and the vault
// key's custody in the credential store.
#include "motori/cassaforte/chiavi.hpp"
#include "motori/cassaforte/errore.hpp"
#include "motori/runtime/attese.hpp"
#include "nucleo/modello/archivio.hpp"
#include "nucleo/server/server.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

namespace tessivar::nucleo {

using ErroreSincro = std::variant<ErroreSync, ErroreRichiesta, cassaforte::ErroreCassaforte>;

// The kind of an answer with an unexpected status.
ErroreSync codice_da_risposta(const ErroreServer& errore);

struct CassaforteAperta {
    cassaforte::ChiaviCassaforte chiavi;
    std::string buste;
};

class Sincro {
public:
    Sincro(std::string nome_dispositivo, std::shared_ptr<ArchivioCondiviso> archivio,
           std::shared_ptr<ClienteServer> cliente, std::shared_ptr<Account> account,
           std::shared_ptr<Portachiavi> portachiavi, std::string piattaforma,
           std::shared_ptr<runtime::Notifica> avviso_modifiche, runtime::asio::thread_pool& bloccante);

    const std::string nome_dispositivo;
    const std::shared_ptr<ArchivioCondiviso> archivio;
    const std::shared_ptr<ClienteServer> cliente;
    const std::shared_ptr<Account> account;
    const std::shared_ptr<Portachiavi> portachiavi;
    const std::string piattaforma;
    runtime::MutexAsincrono blocco_sync;
    std::atomic<std::uint64_t> generazione_sync{0};
    const std::shared_ptr<runtime::Notifica> avviso_modifiche;  // wake one, one stored permit
    runtime::Risveglio avviso_chiave;                            // wakes only the tasks waiting now
    runtime::asio::thread_pool& bloccante;

    void metti_cassaforte_aperta(CassaforteAperta c);
    std::optional<CassaforteAperta> prendi_cassaforte_aperta();
    // The prepared vault's envelopes and master key, copied out; the slot keeps it.
    struct CopiaAperta {
        std::string buste;
        Segreto master;
    };
    std::optional<CopiaAperta> copia_cassaforte_aperta() const;
    bool ha_cassaforte_aperta() const;
    void svuota_cassaforte_aperta();

    // The event stream's limits: the answer's head, and the silence after it (the server sends a comment every
    // 25 s: three missed ones and the stream connects again). Tests shorten them.
    struct LimitiEventi {
        std::chrono::milliseconds testa{30'000};
        std::chrono::milliseconds silenzio{80'000};
    };
    LimitiEventi limiti_eventi;
    // The stop of the event stream's connection under way; interrompi_eventi requests it (sign-out, the engine's
    // stop), and the stream then finds its session over.
    void segui_eventi(std::shared_ptr<std::stop_source> fermo);
    void interrompi_eventi();

    // The services this engine serves are gone (their archive was set aside): its background tasks end, and no
    // pass or command of it changes anything any more. Once stopped, it stays stopped.
    void ferma();
    bool fermato() const { return fermato_.load(); }

private:
    std::atomic<bool> fermato_{false};
    std::mutex mutex_eventi_;
    std::shared_ptr<std::stop_source> fermo_eventi_;
    mutable std::mutex mutex_aperta_;
    std::optional<CassaforteAperta> cassaforte_aperta_;
};

// --- one account's synchronisation state (the archive lock is held for each call, the file save included) ------
// The local records belong to another account's vault: nothing of `uid`'s may read, bind or upload them.
bool dati_di_altro_account(Sincro& s, const std::string& uid);
std::optional<std::string> leggi_etag(Sincro& s, const std::string& uid);
std::optional<std::string> leggi_dispositivo(Sincro& s, const std::string& uid);
std::optional<std::string> leggi_impronta_chiave(Sincro& s, const std::string& uid);
std::pair<std::optional<cassaforte::Visto>, std::optional<std::string>> leggi_visto_ed_etag(Sincro& s, const std::string& uid);
struct StatoDispositivo {
    std::optional<std::string> dispositivo;
    bool allarme = false;
    bool revocato = false;
};
StatoDispositivo leggi_stato_dispositivo(Sincro& s, const std::string& uid);
bool ha_allarme(Sincro& s, const std::string& uid);
std::uint64_t leggi_contatore_visto(Sincro& s, const std::string& uid);

std::optional<ErroreArchivio> togli_allarme(Sincro& s, const std::string& uid);
std::optional<ErroreArchivio> annulla_revoca(Sincro& s, const std::string& uid);
std::optional<ErroreArchivio> salva_impronta_chiave(Sincro& s, const std::string& uid, std::string impronta);
std::optional<ErroreArchivio> salva_dispositivo(Sincro& s, const std::string& uid, std::string id);
std::optional<ErroreArchivio> lega_account(Sincro& s, const std::string& uid, std::string etag);
std::optional<ErroreArchivio> segna_revocato(Sincro& s, const std::string& uid);
std::optional<ErroreArchivio> azzera_storia_sync(Sincro& s, const std::string& uid);
std::optional<ErroreSync> salva_allarme(Sincro& s, const std::string& uid, std::uint64_t generazione, std::string testo);
std::optional<ErroreSync> salva_etag(Sincro& s, const std::string& uid, std::uint64_t generazione, std::string etag);

// serve_login when the generation moved or `uid` is no longer the signed-in user.
std::optional<ErroreSync> sessione_valida(Sincro& s, const std::string& uid, std::uint64_t generazione);

// --- the vault key in the credential store ("cassaforte-" + uid) ------------------------------------------------
std::string voce_chiave(const std::string& uid);
std::string impronta_della_chiave(std::span<const std::uint8_t> chiave);
boost::asio::awaitable<std::variant<std::optional<Segreto>, ErroreSync>> chiave_dal_portachiavi(Sincro& s, std::string uid);
boost::asio::awaitable<std::optional<ErroreSync>> dimentica_chiave_e_storia(Sincro& s, std::string uid);
boost::asio::awaitable<std::optional<ErroreSync>> chiudi_cassaforte(Sincro& s, std::string uid);
boost::asio::awaitable<std::optional<ErroreSync>> conserva_chiave(Sincro& s, std::string uid, Segreto chiave,
                                                                 std::string etag, std::uint64_t generazione);

// Any failure reduced to the page's kind; a 403 "dispositivo" for the signed-in `uid` forgets this device first,
// unless the engine was stopped.
boost::asio::awaitable<ErroreSync> errore_sync(ErroreSincro errore, Sincro& s, std::string uid);

}  // namespace tessivar::nucleo
