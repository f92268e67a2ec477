/*
 * Registers this device with the sync server, lists and revokes the devices of the account, and
 * drops the local state of a device that has been lost. The device commands follow one path: take
 * the current user, make sure of a registration, send the request, and pass failures through
 * errore_sync. That last step can itself end in dimentica_dispositivo when the server refuses the
 * device. The check of a device id guards the one request that puts an id into its path.
 */
#include "nucleo/sincro/dispositivi.hpp"
#include "nucleo/sincro/sincro.hpp"

#include "motori/rete/json.hpp"

#include <algorithm>
#include <cctype>

namespace tessivar::nucleo {

namespace asio = boost::asio;

// The length selects the form. 45 characters are the 9 of the prefix plus 36, and 38 are two
// braces plus 36; both are cut down to the 36 that the loop checks. 32 characters are decided at
// once, and other lengths are refused.
bool uuid_accettabile(std::string_view id) {
    // The cast is needed where char is signed: a byte above 127 would reach std::isxdigit as a
    // negative number, which is undefined.
    const auto esadecimale = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    if (id.size() == 32) return std::all_of(id.begin(), id.end(), esadecimale);
    if (id.size() == 45) {
        std::string prefisso(id.substr(0, 9));
        std::transform(prefisso.begin(), prefisso.end(), prefisso.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (prefisso != "urn:uuid:") return false;
        id.remove_prefix(9);
    } else if (id.size() == 38) {
        if (id.front() != '{' || id.back() != '}') return false;
        id = id.substr(1, 36);
    }
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        // Hyphens follow the groups of 8, 4, 4 and 4 digits: position 8, then 8 + 1 + 4 = 13, then
        // 18 and 23. The last 12 digits fill positions 24 to 35.
        const bool trattino = i == 8 || i == 13 || i == 18 || i == 23;
        if (trattino ? id[i] != '-' : !esadecimale(id[i])) return false;
    }
    return true;
}

// Sends a request only when no id is stored for uid; otherwise the stored id is put on the client
// and the call ends. Commands and background tasks can therefore call it ahead of each operation.
asio::awaitable<EsitoSincroVuoto> Sincro::registra_dispositivo(std::string uid, bool interattivo) {
    if (auto id = leggi_dispositivo(uid)) {
        cliente_->imposta_dispositivo(std::move(id));
        co_return runtime::Vuoto{};
    }
    RichiestaServer richiesta{RichiestaServer::Metodo::Post, "/v1/dispositivi",
                              nlohmann::json{{"nome", nome_dispositivo_}, {"piattaforma", piattaforma_}}.dump(),
                              {}, false};
    auto esito = co_await richiesta_autorizzata(*cliente_, richiesta, false, interattivo);
    if (!esito) co_return ErroreSincro{std::move(esito.errore())};
    const auto& risposta = *esito;
    if (risposta.stato != 201) {
        auto errore = errore_dal_server(risposta);
        // For a registration a 413 is reported as too many devices, so it is picked out before the
        // general mapping of server errors.
        if (errore.stato == 413) co_return ErroreSincro{ErroreSync::troppi_dispositivi};
        co_return ErroreSincro{ErroreRichiesta{std::move(errore)}};
    }
    const auto corpo = rete::leggi_json_limitato(risposta.corpo);
    const auto id = corpo.is_object() ? corpo.find("id") : corpo.end();
    // A 201 without a string id leaves nothing to identify this device by, and is treated like an
    // answer that never arrived.
    if (!corpo.is_object() || id == corpo.end() || !id->is_string()) co_return ErroreSincro{ErroreRichiesta{ErroreRete{}}};
    // Stored before the client gets it, so the client does not work under an id that would be
    // unknown after a restart.
    if (!salva_dispositivo(uid, id->get<std::string>())) co_return ErroreSincro{ErroreSync::archivio};
    cliente_->imposta_dispositivo(id->get<std::string>());
    co_return runtime::Vuoto{};
}

// Results of the store and the archive are ignored on purpose: the client's id has to be cleared
// and the generation raised even when one of them fails. The sync history is kept, as
// chiudi_cassaforte does not touch it.
asio::awaitable<void> Sincro::dimentica_dispositivo(std::string uid) {
    svuota_cassaforte_aperta();
    (void)co_await chiudi_cassaforte(uid);
    (void)segna_revocato(uid);
    cliente_->imposta_dispositivo(std::nullopt);
    // This is the number that passes and event connections read at their start and hand to
    // sessione_valida afterwards.
    generazione_sync_.fetch_add(1);
}

asio::awaitable<EsitoSync<nlohmann::json>> Sincro::elenca_dispositivi() {
    const auto utente = account_->uid_corrente();
    if (!utente) co_return ErroreSync::serve_login;
    const std::string uid = *utente;
    auto registrato = co_await registra_dispositivo(uid, true);
    if (!registrato) co_return co_await errore_sync(std::move(registrato.errore()), uid);
    RichiestaServer richiesta{RichiestaServer::Metodo::Get, "/v1/dispositivi", std::nullopt, {}};
    auto esito = co_await richiesta_autorizzata(*cliente_, richiesta, true, true);
    if (!esito) {
        ErroreSincro fallito{std::move(esito.errore())};
        co_return co_await errore_sync(std::move(fallito), uid);
    }
    const auto& risposta = *esito;
    if (risposta.stato != 200) {
        ErroreSincro fallito{ErroreRichiesta{errore_dal_server(risposta)}};
        co_return co_await errore_sync(std::move(fallito), uid);
    }
    auto elenco = rete::leggi_json_limitato(risposta.corpo);
    if (elenco.is_discarded()) co_return ErroreSync::rete;
    // Sent beside the list so that its receiver can tell which entry is this device; null when the
    // client has no id.
    const auto questo = cliente_->id_dispositivo();
    co_return nlohmann::json{{"elenco", std::move(elenco)}, {"questo", questo ? nlohmann::json(*questo) : nlohmann::json()}};
}

asio::awaitable<EsitoSyncVuoto> Sincro::collega_dispositivo() {
    const auto utente = account_->uid_corrente();
    if (!utente) co_return ErroreSync::serve_login;
    const std::string uid = *utente;
    // Comes before the registration: if the revocation cannot be lifted locally, no request is
    // sent.
    if (!annulla_revoca(uid)) co_return ErroreSync::archivio;
    auto registrato = co_await registra_dispositivo(uid, true);
    if (!registrato) co_return co_await errore_sync(std::move(registrato.errore()), uid);
    co_return runtime::Vuoto{};
}

asio::awaitable<EsitoSyncVuoto> Sincro::revoca_dispositivo(std::string id) {
    const auto utente = account_->uid_corrente();
    if (!utente) co_return ErroreSync::serve_login;
    const std::string uid = *utente;
    auto registrato = co_await registra_dispositivo(uid, true);
    if (!registrato) co_return co_await errore_sync(std::move(registrato.errore()), uid);
    // Settled before the request, while the client still has its id; the answer is used only after
    // a 204.
    const bool questo = cliente_->id_dispositivo() == id;
    // The id becomes part of the request path below, so a text in no accepted form gets the code
    // of a 400 without the deletion being sent.
    if (!uuid_accettabile(id)) co_return codice_da_risposta({400, "richiesta", std::nullopt});
    RichiestaServer richiesta{RichiestaServer::Metodo::Delete, "/v1/dispositivi/" + id, std::nullopt, {}};
    auto esito = co_await richiesta_autorizzata(*cliente_, richiesta, true, true);
    if (!esito) {
        ErroreSincro fallito{std::move(esito.errore())};
        co_return co_await errore_sync(std::move(fallito), uid);
    }
    const auto& risposta = *esito;
    if (risposta.stato != 204) {
        ErroreSincro fallito{ErroreRichiesta{errore_dal_server(risposta)}};
        co_return co_await errore_sync(std::move(fallito), uid);
    }
    // Local key and id go only once the server has confirmed the deletion; after a failed request
    // that did not refuse the device it stays linked.
    if (questo) co_await dimentica_dispositivo(uid);
    co_return runtime::Vuoto{};
}

}  // namespace tessivar::nucleo
