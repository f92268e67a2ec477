/*
 * Works out what state the signed-in account's vault is in, creates a new vault, and opens an
 * existing one with a password or recovery code. Creation takes two calls in order:
 * cassaforte_prepara derives the keys and sets them aside in memory, then cassaforte_conferma
 * sends the envelopes to the server. Confirming and opening both end by storing the master key and
 * running a sync. Each operation first requires a signed-in user and local data that does not
 * belong to another account. Key work runs on the blocking pool, away from the coroutines.
 */
#include "nucleo/sincro/sincro.hpp"

#include "motori/cassaforte/formati.hpp"
#include "motori/runtime/se_completato.hpp"

namespace tessivar::nucleo {

namespace asio = boost::asio;
using cassaforte::ChiaviCassaforte;
using cassaforte::ErroreCassaforte;

// The order of the tests decides the answer. Local facts come first, and an alarm is reported even
// when a key is present. The server is consulted only when the keychain holds no key.
asio::awaitable<EsitoSync<StatoCassaforte>> Sincro::stato_cassaforte() {
    const auto utente = account_->uid_corrente();
    if (!utente) co_return StatoCassaforte::fuori;
    const std::string uid = *utente;
    if (dati_di_altro_account(uid)) co_return StatoCassaforte::altro_account;
    const auto stato = leggi_stato_dispositivo(uid);
    if (stato.allarme) co_return StatoCassaforte::allarme;
    auto letta = co_await chiave_dal_portachiavi(uid);
    // A keychain that cannot be read is an error; a successful read with no key is not, and goes
    // on to the checks below.
    if (!letta) co_return letta.errore();
    if (*letta) {
        cliente_->imposta_dispositivo(stato.dispositivo);
        co_return StatoCassaforte::pronta;
    }
    // A device that was revoked and has no identity left is not registered again silently: the
    // state is reported instead.
    if (!stato.dispositivo && stato.revocato) co_return StatoCassaforte::serve_dispositivo;
    auto registrato = co_await registra_dispositivo(uid, false);
    if (!registrato) {
        const auto* r = std::get_if<ErroreRichiesta>(&registrato.errore());
        const auto* server = r ? std::get_if<ErroreServer>(r) : nullptr;
        // This one refusal becomes a state, not an error; other registration failures go through
        // errore_sync.
        if (server && server->stato == 401 && server->codice == "login_recente") co_return StatoCassaforte::serve_dispositivo;
        co_return co_await errore_sync(std::move(registrato.errore()), uid);
    }
    auto cassaforte = co_await leggi_cassaforte_server(*cliente_);
    if (!cassaforte) {
        ErroreSincro fallito{std::move(cassaforte.errore())};
        co_return co_await errore_sync(std::move(fallito), uid);
    }
    co_return *cassaforte ? StatoCassaforte::bloccata : StatoCassaforte::da_creare;
}

namespace {

using Creata = std::optional<cassaforte::Risultato<cassaforte::CassaforteNuova, ErroreCassaforte>>;
using Aperta = std::optional<cassaforte::Risultato<ChiaviCassaforte, ErroreCassaforte>>;

// Argon2id on the blocking pool; the job owns the secret and wipes it. Nothing when the job did not complete.
asio::awaitable<Creata> lavoro_creazione(runtime::asio::thread_pool& bloccante, std::string uid, Segreto password) {
    // The job's lambda is not mutable, so it could not overwrite a secret captured by value.
    // Through the pointer it can.
    auto segreto = std::make_shared<Segreto>(std::move(password));
    auto lavoro = [uid = std::move(uid), segreto]() -> Creata {
        // The wipe must follow this call, which still reads the secret's bytes. It happens whether
        // the result is a vault or an error value.
        auto esito = cassaforte::crea_cassaforte(cassaforte::byte_di(uid), segreto->byte(), cassaforte::kdf_predefinito());
        *segreto = Segreto();
        return esito;
    };
    // Two layers of result: an empty optional means the job did not complete, while an error
    // inside it comes from the vault code. Callers must test the outer one first.
    return runtime::se_completato(runtime::in_bloccante(bloccante, std::move(lavoro)), Creata{});
}

asio::awaitable<Aperta> lavoro_apertura(runtime::asio::thread_pool& bloccante, std::string uid, cassaforte::Buste buste,
                                        Segreto segreto, ModoApertura modo) {
    // Same ownership scheme as in lavoro_creazione. A password is read as bytes, a recovery code
    // as text.
    auto condiviso = std::make_shared<Segreto>(std::move(segreto));
    auto lavoro = [uid = std::move(uid), buste = std::move(buste), condiviso, modo]() -> Aperta {
        auto esito = modo == ModoApertura::Password
                         ? cassaforte::sblocca_con_password(cassaforte::byte_di(uid), buste, condiviso->byte())
                         : cassaforte::sblocca_con_recupero(cassaforte::byte_di(uid), buste, condiviso->testo());
        *condiviso = Segreto();
        return esito;
    };
    return runtime::se_completato(runtime::in_bloccante(bloccante, std::move(lavoro)), Aperta{});
}

}  // namespace

asio::awaitable<EsitoSync<std::string>> Sincro::cassaforte_prepara(Segreto password) {
    const auto utente = account_->uid_corrente();
    if (!utente) co_return ErroreSync::serve_login;
    const std::string uid = *utente;
    if (dati_di_altro_account(uid)) co_return ErroreSync::altro_account;
    auto registrato = co_await registra_dispositivo(uid, true);
    if (!registrato) co_return co_await errore_sync(std::move(registrato.errore()), uid);
    auto letta = co_await leggi_cassaforte_server(*cliente_);
    if (!letta) {
        ErroreSincro fallito{std::move(letta.errore())};
        co_return co_await errore_sync(std::move(fallito), uid);
    }
    // Refuses before the costly derivation when the server already has a vault.
    if (*letta) co_return ErroreSync::gia_creata;
    auto creata = co_await lavoro_creazione(bloccante_, uid, std::move(password));
    if (!creata) co_return ErroreSync::ignoto;
    if (!*creata) {
        ErroreSincro fallito{creata->errore()};
        co_return co_await errore_sync(std::move(fallito), uid);
    }
    auto& nuova = **creata;
    // Nothing has reached the server yet: cassaforte_conferma will send these envelopes. The
    // recovery code is not among what is set aside; it goes back to the caller just below.
    metti_cassaforte_aperta({std::move(nuova.chiavi), cassaforte::scrivi_buste(nuova.buste)});
    co_return std::string(nuova.codice_recupero.testo());
}

asio::awaitable<EsitoSync<RiepilogoSync>> Sincro::cassaforte_conferma() {
    const auto utente = account_->uid_corrente();
    if (!utente) co_return ErroreSync::serve_login;
    const std::string uid = *utente;
    if (dati_di_altro_account(uid)) co_return ErroreSync::altro_account;
    // Read before the first suspension, so conserva_chiave receives the value from the start of
    // the operation and not one changed while the server was answering.
    const auto generazione = generazione_sync_.load();
    auto copia = copia_cassaforte_aperta();
    // Without a preceding cassaforte_prepara there is nothing to confirm.
    if (!copia) co_return ErroreSync::serve_login;
    auto creata = co_await crea_cassaforte_server(*cliente_, copia->buste);
    if (!creata) {
        ErroreSincro fallito{std::move(creata.errore())};
        co_return co_await errore_sync(std::move(fallito), uid);
    }
    // A vault may have appeared on the server since cassaforte_prepara looked.
    if (std::holds_alternative<GiaCreata>(*creata)) co_return ErroreSync::gia_creata;
    if (!azzera_storia_sync(uid)) co_return ErroreSync::archivio;
    auto conservata = co_await conserva_chiave(uid, std::move(copia->master), std::get<std::string>(std::move(*creata)),
                                               generazione);
    if (!conservata) co_return conservata.errore();
    // Cleared only once the key has been stored; the failures above leave the set-aside copy in
    // place.
    svuota_cassaforte_aperta();
    auto giro = co_await sincronizza_ora();
    // The vault exists by now, so an ordinary sync failure is answered with an empty summary.
    // Revocation and security errors are still passed on.
    if (!giro && giro.errore() != ErroreSync::revocato && giro.errore() != ErroreSync::sicurezza)
        co_return RiepilogoSync{};
    co_return giro;
}

// Reads the envelopes from the server, unlocks them in the chosen mode, then stores the master
// key. Unlike cassaforte_conferma, it returns the sync outcome unchanged.
asio::awaitable<EsitoSync<RiepilogoSync>> Sincro::apri_cassaforte(Segreto segreto, ModoApertura modo) {
    const auto utente = account_->uid_corrente();
    if (!utente) co_return ErroreSync::serve_login;
    const std::string uid = *utente;
    if (dati_di_altro_account(uid)) co_return ErroreSync::altro_account;
    const auto generazione = generazione_sync_.load();
    auto registrato = co_await registra_dispositivo(uid, true);
    if (!registrato) co_return co_await errore_sync(std::move(registrato.errore()), uid);
    auto letta = co_await leggi_cassaforte_server(*cliente_);
    if (!letta) {
        ErroreSincro fallito{std::move(letta.errore())};
        co_return co_await errore_sync(std::move(fallito), uid);
    }
    auto& cassaforte = *letta;
    if (!cassaforte) co_return ErroreSync::spenta;
    auto buste = cassaforte::leggi_buste(cassaforte->corpo);
    if (!buste) co_return ErroreSync::ignoto;
    auto aperta = co_await lavoro_apertura(bloccante_, uid, std::move(*buste), std::move(segreto), modo);
    if (!aperta) co_return ErroreSync::ignoto;
    if (!*aperta) {
        using T = ErroreCassaforte::Tipo;
        const auto tipo = aperta->errore().tipo;
        // The mode picks the message, not the error type: either type in password mode gives
        // password_sbagliata.
        if (tipo == T::SegretoSbagliato || tipo == T::RecuperoNonValido)
            co_return modo == ModoApertura::Password ? ErroreSync::password_sbagliata : ErroreSync::recupero_sbagliato;
        ErroreSincro fallito{aperta->errore()};
        co_return co_await errore_sync(std::move(fallito), uid);
    }
    // Without an alarm, the history is kept. With one, the history is reset first, so if that
    // fails the alarm stays in force.
    if (ha_allarme(uid) && (!azzera_storia_sync(uid) || !togli_allarme(uid))) co_return ErroreSync::archivio;
    auto conservata = co_await conserva_chiave(uid, (**aperta).master.copia(), std::move(cassaforte->etag), generazione);
    if (!conservata) co_return conservata.errore();
    co_return co_await sincronizza_ora();
}

}  // namespace tessivar::nucleo
