#pragma once
// The synchronisation engine: one per services set. The commands of the vault and the devices, the sign-out's
// vault side, and the two background tasks (the event stream and the loop that runs a pass after each change) are
// its whole interface; the archive, the sync-server client, the Account, the credential store, the pass mutex, the
// generation and the prepared vault are its own. Also here: the error of this subsystem and the vault key's entry
// in the credential store.
#include "motori/cassaforte/chiavi.hpp"
#include "motori/cassaforte/errore.hpp"
#include "motori/runtime/attese.hpp"
#include "nucleo/modello/archivio.hpp"
#include "nucleo/server/server.hpp"
#include "nucleo/sincro/giro.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

namespace tessivar::nucleo {

using ErroreSincro = std::variant<ErroreSync, ErroreRichiesta, cassaforte::ErroreCassaforte>;
// A step of the engine that answers only success, or any failure before it is reduced to the page's kind.
using EsitoSincroVuoto = runtime::Risultato<runtime::Vuoto, ErroreSincro>;
// A write of one account's synchronisation state into the archive file: done, or the archive's error.
using EsitoScritturaConto = runtime::Risultato<runtime::Vuoto, ErroreArchivio>;

// The kind of an answer with an unexpected status.
ErroreSync codice_da_risposta(const ErroreServer& errore);

// The vault key's entry in the credential store ("cassaforte-" + uid), and the fingerprint an archive keeps of it.
std::string voce_chiave(const std::string& uid);
std::string impronta_della_chiave(std::span<const std::uint8_t> chiave);

struct CassaforteAperta {
    cassaforte::ChiaviCassaforte chiavi;
    std::string buste;
};

enum class ModoApertura : std::uint8_t { Password, Recupero };

// What the background loop tells the page after each pass.
using EmettiSync = std::function<void(nlohmann::json)>;

class Sincro {
public:
    Sincro(std::string nome_dispositivo, std::shared_ptr<ArchivioCondiviso> archivio,
           std::shared_ptr<ClienteServer> cliente, std::shared_ptr<Account> account,
           std::shared_ptr<Portachiavi> portachiavi, std::string piattaforma,
           std::shared_ptr<runtime::Notifica> avviso_modifiche, runtime::asio::thread_pool& bloccante);

    // --- the vault of whoever is signed in (cassaforte.cpp) -----------------------------------------------------
    boost::asio::awaitable<EsitoSync<StatoCassaforte>> stato_cassaforte();
    // Creation in two steps (the recovery code is shown before anything reaches the server), and opening; each
    // refused with altro_account while the local records belong to another account.
    boost::asio::awaitable<EsitoSync<std::string>> cassaforte_prepara(Segreto password);
    boost::asio::awaitable<EsitoSync<RiepilogoSync>> cassaforte_conferma();
    boost::asio::awaitable<EsitoSync<RiepilogoSync>> apri_cassaforte(Segreto segreto, ModoApertura modo);
    // The prepared vault given up; its keys wipe themselves.
    void svuota_cassaforte_aperta();

    // --- the pass and the background loop (giro.cpp) ----------------------------------------------------------
    boost::asio::awaitable<EsitoSync<RiepilogoSync>> sincronizza_ora();
    // Until the engine stops: after each archive change (and 1.2 s), one pass while the vault is ready, its outcome
    // emitted.
    static boost::asio::awaitable<void> ciclo_sync(std::shared_ptr<Sincro> s, EmettiSync emetti);

    // --- the devices (dispositivi.cpp) ----------------------------------------------------------------------
    boost::asio::awaitable<EsitoSync<nlohmann::json>> elenca_dispositivi();
    boost::asio::awaitable<EsitoSyncVuoto> collega_dispositivo();
    boost::asio::awaitable<EsitoSyncVuoto> revoca_dispositivo(std::string id);

    // --- the server's event stream (eventi.cpp) ---------------------------------------------------------------
    // The answer's head, and the silence after it: more than `silenzio` without a byte and the stream is over (the
    // server sends a comment every 25 s). Tests shorten them before the stream starts.
    struct LimitiEventi {
        std::chrono::milliseconds testa{30'000};
        std::chrono::milliseconds silenzio{60'000};
    };
    void imposta_limiti_eventi(LimitiEventi limiti) { limiti_eventi_ = limiti; }
    // Until the engine stops: the stream of whoever is signed in with the vault key at hand (eventi.hpp).
    static boost::asio::awaitable<void> ascolta_eventi(std::shared_ptr<Sincro> s);

    // --- sign-out and stop (custodia.cpp, stato.cpp) -----------------------------------------------------------
    // The vault side of a sign-out of `uid` (nobody when empty): running vault work stops, the prepared vault and
    // the device header go, and the vault key leaves the credential store with its fingerprint remembered.
    boost::asio::awaitable<EsitoSyncVuoto> esci(std::optional<std::string> uid);
    // The services this engine serves are gone (their archive was set aside): its background tasks end, and no
    // pass or command of it changes anything any more. Once stopped, it stays stopped.
    void ferma();
    bool fermato() const { return fermato_.load(); }

protected:
    // The engine's own steps, reachable by tests that drive them one at a time.

    // One account's synchronisation state; the archive lock is held for each call, the file save included.
    // The local records belong to another account's vault: nothing of `uid`'s may read, bind or upload them.
    bool dati_di_altro_account(const std::string& uid);
    std::optional<std::string> leggi_etag(const std::string& uid);
    std::optional<std::string> leggi_dispositivo(const std::string& uid);
    std::optional<std::string> leggi_impronta_chiave(const std::string& uid);
    std::pair<std::optional<cassaforte::Visto>, std::optional<std::string>> leggi_visto_ed_etag(const std::string& uid);
    struct StatoDispositivo {
        std::optional<std::string> dispositivo;
        bool allarme = false;
        bool revocato = false;
    };
    StatoDispositivo leggi_stato_dispositivo(const std::string& uid);
    bool ha_allarme(const std::string& uid);
    std::uint64_t leggi_contatore_visto(const std::string& uid);

    EsitoScritturaConto togli_allarme(const std::string& uid);
    EsitoScritturaConto annulla_revoca(const std::string& uid);
    EsitoScritturaConto salva_impronta_chiave(const std::string& uid, std::string impronta);
    EsitoScritturaConto salva_dispositivo(const std::string& uid, std::string id);
    EsitoScritturaConto lega_account(const std::string& uid, std::string etag);
    EsitoScritturaConto segna_revocato(const std::string& uid);
    EsitoScritturaConto azzera_storia_sync(const std::string& uid);
    EsitoSyncVuoto salva_allarme(const std::string& uid, std::uint64_t generazione, std::string testo);
    EsitoSyncVuoto salva_etag(const std::string& uid, std::uint64_t generazione, std::string etag);

    // serve_login when the generation moved or `uid` is no longer the signed-in user.
    EsitoSyncVuoto sessione_valida(const std::string& uid, std::uint64_t generazione);
    std::uint64_t generazione() const { return generazione_sync_.load(); }
    // Work under way for the current session finds it over; the stream's connection ends at once.
    void fine_sessione();

    // The vault key in the credential store.
    boost::asio::awaitable<EsitoSync<std::optional<Segreto>>> chiave_dal_portachiavi(std::string uid);
    boost::asio::awaitable<EsitoSyncVuoto> dimentica_chiave_e_storia(std::string uid);
    boost::asio::awaitable<EsitoSyncVuoto> chiudi_cassaforte(std::string uid);
    boost::asio::awaitable<EsitoSyncVuoto> conserva_chiave(std::string uid, Segreto chiave, std::string etag,
                                                          std::uint64_t generazione);

    // This device's registration with the sync server, and its loss.
    boost::asio::awaitable<EsitoSincroVuoto> registra_dispositivo(std::string uid, bool interattivo);
    boost::asio::awaitable<void> dimentica_dispositivo(std::string uid);

    // Any failure reduced to the page's kind; a 403 "dispositivo" for the signed-in `uid` forgets this device
    // first, unless the engine was stopped.
    boost::asio::awaitable<ErroreSync> errore_sync(ErroreSincro errore, std::string uid);

    // The prepared vault's envelopes and master key, copied out; the slot keeps it.
    struct CopiaAperta {
        std::string buste;
        Segreto master;
    };
    std::optional<CopiaAperta> copia_cassaforte_aperta() const;

private:
    // What one attempt of a pass asks of it: done, failed, or another attempt after a 409.
    struct DiNuovo {};
    using EsitoTentativo = std::variant<RiepilogoSync, ErroreSincro, DiNuovo>;
    struct ConnessioneEventi;
    struct EsitoConnessione;

    // The pass (giro.cpp).
    EsitoSyncVuoto applica_scaricati(const std::string& uid, std::uint64_t generazione,
                                     const cassaforte::EsitoFusione& esito, const std::vector<RecordChiaro>& copia);
    boost::asio::awaitable<runtime::Risultato<RiepilogoSync, ErroreSincro>> giro_sync(std::string uid, std::uint64_t generazione);
    boost::asio::awaitable<EsitoSincroVuoto> controlla_buste(const std::string& uid, std::uint64_t generazione,
                                                             std::optional<std::string> ricordato);
    boost::asio::awaitable<EsitoSincroVuoto> errore_fusione(const std::string& uid, std::uint64_t generazione,
                                                            const cassaforte::ErroreCassaforte& errore);
    boost::asio::awaitable<runtime::Risultato<cassaforte::Fotografia, ErroreSincro>> leggi_fotografia_server();
    boost::asio::awaitable<std::variant<std::monostate, ErroreSincro, DiNuovo>> carica(const std::string& uid,
                                                                                     std::uint64_t generazione,
                                                                                     const cassaforte::EsitoFusione& esito);
    boost::asio::awaitable<EsitoTentativo> un_tentativo(const std::string& uid, std::uint64_t generazione,
                                                         const cassaforte::ChiaviCassaforte& chiavi);
    boost::asio::awaitable<EsitoSyncVuoto> un_giro_di_fondo();
    // The server announced counter `contatore`: wake the loop unless this PC already saw it and has nothing to send.
    void su_novita(const std::string& uid, std::uint64_t contatore);

    // The vault key in the credential store (custodia.cpp).
    boost::asio::awaitable<bool> cancella_chiave(const std::string& uid);
    boost::asio::awaitable<bool> scrivi_chiave(const std::string& uid, Segreto chiave);

    // The event stream (eventi.cpp).
    boost::asio::awaitable<EsitoConnessione> tentativo_eventi(const std::string& uid, std::uint64_t generazione,
                                                              bool rinnova);
    boost::asio::awaitable<bool> ciclo_connessioni(const std::string& uid, std::uint64_t generazione);
    // The stop of the event stream's connection under way; interrompi_eventi requests it (sign-out, the engine's
    // stop), and the stream then finds its session over.
    void segui_eventi(std::shared_ptr<std::stop_source> fermo);
    void interrompi_eventi();

    void metti_cassaforte_aperta(CassaforteAperta c);
    std::optional<CassaforteAperta> prendi_cassaforte_aperta();

    template <class F>
    auto leggi_conto(const std::string& uid, F f);
    template <class F>
    EsitoScritturaConto scrivi_conto(const std::string& uid, F f);
    EsitoSyncVuoto salva_se_valida(const std::string& uid, std::uint64_t generazione,
                                   std::optional<std::string> StatoConto::*campo, std::string testo);

    const std::string nome_dispositivo_;
    const std::shared_ptr<ArchivioCondiviso> archivio_;
    const std::shared_ptr<ClienteServer> cliente_;
    const std::shared_ptr<Account> account_;
    const std::shared_ptr<Portachiavi> portachiavi_;
    const std::string piattaforma_;
    runtime::MutexAsincrono blocco_sync_;
    std::atomic<std::uint64_t> generazione_sync_{0};
    const std::shared_ptr<runtime::Notifica> avviso_modifiche_;  // wake one, one stored permit
    runtime::Risveglio avviso_chiave_;                            // wakes only the tasks waiting now
    runtime::asio::thread_pool& bloccante_;
    LimitiEventi limiti_eventi_;
    std::atomic<bool> fermato_{false};
    std::mutex mutex_eventi_;
    std::shared_ptr<std::stop_source> fermo_eventi_;
    mutable std::mutex mutex_aperta_;
    std::optional<CassaforteAperta> cassaforte_aperta_;
};

}  // namespace tessivar::nucleo
