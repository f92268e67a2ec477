/*
 * Keeps an account's vault key in the system credential store and ties it to the local sync
 * history. Reads, writes and deletions run as blocking jobs that the coroutines await. When a
 * vault is closed the key goes but its fingerprint is remembered, so that conserva_chiave can
 * later tell whether the same key came back and reset the history if it did not. errore_sync
 * reduces the engine's nested errors to the one code a caller gets, and on the way forgets this
 * device when the server refuses it.
 */
#include "nucleo/sincro/sincro.hpp"
#include "motori/runtime/se_completato.hpp"

#include <nlohmann/json.hpp>
#include <sodium.h>

namespace tessivar::nucleo {

namespace asio = boost::asio;

namespace {
// Ties a fingerprint to this one use; every build that reads an existing archive keeps it.
constexpr std::string_view etichetta_impronta = "tessivar impronta chiave v1";
// Catches an accidental edit that changes the label's length; with another label the remembered
// fingerprints would no longer match their keys.
static_assert(etichetta_impronta.size() == 27);

// A credential-store job that did not run to completion counts as the store's failure.
runtime::Fallimento<ErrorePortachiavi> non_completato() { return runtime::fallisce(ErrorePortachiavi{"lavoro non completato"}); }
}  // namespace

std::string voce_chiave(const std::string& uid) { return "cassaforte-" + uid; }

// Runs SHA-256 over the label followed by the key bytes and returns 64 lowercase hex digits.
// Because of the label the result differs from a plain hash of the key.
std::string impronta_della_chiave(std::span<const std::uint8_t> chiave) {
    crypto_hash_sha256_state stato;
    crypto_hash_sha256_init(&stato);
    crypto_hash_sha256_update(&stato, reinterpret_cast<const unsigned char*>(etichetta_impronta.data()),
                              etichetta_impronta.size());
    crypto_hash_sha256_update(&stato, chiave.data(), chiave.size());
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&stato, digest);
    // 65 bytes for 64 digits, as sodium_bin2hex also writes a terminating zero; the returned
    // string leaves it out.
    char esadecimale[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(esadecimale, sizeof esadecimale, digest, sizeof digest);
    return std::string(esadecimale, 2 * crypto_hash_sha256_BYTES);
}

// Callers have three cases to tell apart: a failed or unfinished read is the error portachiavi, a
// success with an empty optional means that no key is stored, and otherwise the key is moved out
// to them.
asio::awaitable<EsitoSync<std::optional<Segreto>>> Sincro::chiave_dal_portachiavi(std::string uid) {
    LetturaSegreto fallita = non_completato();
    auto lettura = leggi_segreto_bloccante(bloccante_, voce_chiave(uid), portachiavi_);
    auto letto = co_await runtime::se_completato(std::move(lettura), std::move(fallita));
    if (!letto) co_return ErroreSync::portachiavi;
    co_return std::move(*letto);
}

// A job that did not run to completion counts as a credential-store failure.
asio::awaitable<bool> Sincro::cancella_chiave(const std::string& uid) {
    EsitoPortachiavi fallita = non_completato();
    auto cancellazione = cancella_segreto_bloccante(bloccante_, voce_chiave(uid), portachiavi_);
    const auto esito = co_await runtime::se_completato(std::move(cancellazione), std::move(fallita));
    co_return esito.ha_valore();
}

// The key moves into the job, so this coroutine keeps no copy. The result tells only whether the
// write succeeded, not why it failed.
asio::awaitable<bool> Sincro::scrivi_chiave(const std::string& uid, Segreto chiave) {
    EsitoPortachiavi fallita = non_completato();
    auto scrittura = scrivi_chiave_bloccante(bloccante_, voce_chiave(uid), portachiavi_, std::move(chiave));
    const auto esito = co_await runtime::se_completato(std::move(scrittura), std::move(fallita));
    co_return esito.ha_valore();
}

// The history is reset only after the key's deletion succeeded. If the reset then fails, the key
// is already gone while the call reports archivio.
asio::awaitable<EsitoSyncVuoto> Sincro::dimentica_chiave_e_storia(std::string uid) {
    const bool cancellata = co_await cancella_chiave(uid);
    if (!cancellata) co_return ErroreSync::portachiavi;
    if (!azzera_storia_sync(uid)) co_return ErroreSync::archivio;
    co_return runtime::Vuoto{};
}

// Removes the key and leaves the sync history in place. The fingerprint has to be saved before the
// deletion, since it is computed from the key itself. If the store cannot be read, the call ends
// before anything is deleted.
asio::awaitable<EsitoSyncVuoto> Sincro::chiudi_cassaforte(std::string uid) {
    auto letta = co_await chiave_dal_portachiavi(uid);
    if (!letta) co_return letta.errore();
    if (auto& chiave = *letta)
        (void)salva_impronta_chiave(uid, impronta_della_chiave(chiave->byte()));  // a failed save changes nothing here
    const bool cancellata = co_await cancella_chiave(uid);
    if (!cancellata) co_return ErroreSync::portachiavi;
    co_return runtime::Vuoto{};
}

// Stores the key and binds the account to etag in an order that allows for a sign-out midway: the
// session is checked before the write and again after it, and the account is bound only when both
// checks pass.
asio::awaitable<EsitoSyncVuoto> Sincro::conserva_chiave(std::string uid, Segreto chiave, std::string etag,
                                                      std::uint64_t generazione) {
    if (auto valida = sessione_valida(uid, generazione); !valida) co_return valida;
    const auto impronta = impronta_della_chiave(chiave.byte());
    // A different fingerprint means a different key, so the history that goes with the earlier one
    // is dropped before the new key is written. With no remembered fingerprint, or the same one,
    // the history stays.
    if (const auto ricordata = leggi_impronta_chiave(uid); ricordata && *ricordata != impronta)
        if (!azzera_storia_sync(uid)) co_return ErroreSync::archivio;
    const bool scritta = co_await scrivi_chiave(uid, std::move(chiave));
    if (!scritta) co_return ErroreSync::portachiavi;
    if (!sessione_valida(uid, generazione)) {
        // Signed out or lost the device while the key was being written: it must not stay behind.
        const bool tolta = co_await cancella_chiave(uid);
        // If the removal failed, the key may still be in the store, and that is reported in
        // preference to the lost session.
        co_return tolta ? ErroreSync::serve_login : ErroreSync::portachiavi;
    }
    if (!lega_account(uid, std::move(etag))) co_return ErroreSync::archivio;
    // Wakes ascolta_eventi, which would otherwise look for the key again only when its five-second
    // wait runs out.
    avviso_chiave_.sveglia_in_attesa();
    co_return runtime::Vuoto{};
}

// The session, the open vault and the client's device id are dropped before the first await, so
// they are gone even if the credential store then fails. Without a uid there is no key entry to
// close.
asio::awaitable<EsitoSyncVuoto> Sincro::esci(std::optional<std::string> uid) {
    fine_sessione();
    svuota_cassaforte_aperta();
    cliente_->imposta_dispositivo(std::nullopt);
    if (!uid) co_return runtime::Vuoto{};
    co_return co_await chiudi_cassaforte(std::move(*uid));
}

namespace {

ErroreSync da_account(const ErroreAccount& e) {
    using T = ErroreAccount::Tipo;
    switch (e.tipo) {
        case T::Rete: return ErroreSync::rete;
        case T::Annullato: return ErroreSync::annullato;
        case T::PortaLogin: return ErroreSync::porta_login;
        case T::AccountDiverso: return ErroreSync::account_diverso;
        case T::ServeLogin:
        case T::Login: return ErroreSync::serve_login;
        case T::Portachiavi: return ErroreSync::portachiavi;
    }
    return ErroreSync::ignoto;
}

}  // namespace

// Unpacks the error from the outside in: a ready code passes through, a vault error becomes quota
// or ignoto, and a request error splits into network, account and server. The std::get calls
// depend on the earlier cases having returned.
asio::awaitable<ErroreSync> Sincro::errore_sync(ErroreSincro errore, std::string uid) {
    if (auto* k = std::get_if<ErroreSync>(&errore)) co_return *k;
    if (auto* c = std::get_if<cassaforte::ErroreCassaforte>(&errore))
        co_return c->tipo == cassaforte::ErroreCassaforte::Tipo::RecordTroppoGrande ? ErroreSync::quota : ErroreSync::ignoto;
    auto& r = std::get<ErroreRichiesta>(errore);
    if (std::holds_alternative<ErroreRete>(r)) co_return ErroreSync::rete;
    if (auto* a = std::get_if<ErroreAccount>(&r)) co_return da_account(*a);
    const auto& server = std::get<ErroreServer>(r);
    if (server.stato == 403 && server.codice == "dispositivo") {
        // The refusal concerns uid, who may have left meanwhile. If the answer for one user
        // arrives after another has signed in, the result is serve_login and the new user's vault
        // and device id stay untouched.
        if (fermato() || account_->uid_corrente() != uid) co_return ErroreSync::serve_login;
        co_await dimentica_dispositivo(uid);
        co_return ErroreSync::revocato;
    }
    co_return codice_da_risposta(server);
}

}  // namespace tessivar::nucleo
