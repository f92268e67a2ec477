/*
 * Builds the errors that commands answer with and turns them into JSON for the page. The builders
 * bring plain codes, exceptions, service texts, sync errors and account errors to one type,
 * ErroreComando, which to_json_valore then writes out. Sync errors get their code from a name
 * table indexed by the enumerator's value.
 */
#include "nucleo/lib/errore_comando.hpp"

#include <array>

namespace tessivar::nucleo {

// Unset fields are left out, not written as null: an error with only a code gives an object with
// the single key codice.
nlohmann::json to_json_valore(const ErroreComando& e) {
    nlohmann::json j = nlohmann::json::object();  // an ordered map: keys come out sorted
    j["codice"] = e.codice;
    if (e.dettaglio) j["dettaglio"] = *e.dettaglio;
    if (e.host) j["host"] = *e.host;
    if (e.impronta) j["impronta"] = *e.impronta;
    // Kept as a pair, so tipo and noti appear together or not at all.
    if (e.tipo_noti) {
        j["tipo"] = e.tipo_noti->first;
        j["noti"] = e.tipo_noti->second;
    }
    if (e.salto) j["salto"] = true;
    return j;
}

ErroreComando nuovo_errore(std::string codice) {
    ErroreComando e;
    e.codice = std::move(codice);
    return e;
}

ErroreComando errore_con_dettaglio(std::string codice, std::string dettaglio) {
    ErroreComando e;
    e.codice = std::move(codice);
    e.dettaglio = std::move(dettaglio);
    return e;
}

ErroreComando errore_da(std::string codice, const std::exception& e) {
    return errore_con_dettaglio(std::move(codice), e.what());
}

ErroreComando errore_appunti(std::string codice, std::string errore_servizio) {
    return errore_con_dettaglio(std::move(codice), std::move(errore_servizio));
}

// The names must stand in the order of the enumerators' values: index 3 yields "rete". Grow the
// size and the list together, since a slot without a name would hold a null pointer.
const char* nome(ErroreSync kind) {
    static constexpr std::array<const char*, 22> nomi = {
        "password_sbagliata", "recupero_sbagliato", "non_autorizzato", "rete", "gia_creata", "spenta",
        "password_cambiata", "revocato", "quota", "troppi_dispositivi", "buste_cambiate", "troppe_richieste",
        "serve_login", "account_diverso", "annullato", "porta_login", "sicurezza", "altro_account", "non_inviati",
        "portachiavi", "archivio", "ignoto"};
    const auto i = static_cast<std::size_t>(kind);
    return i < nomi.size() ? nomi[i] : "ignoto";
}

ErroreComando errore_da_sync(ErroreSync kind) { return nuovo_errore(std::string("sync_") + nome(kind)); }

// Indexed in the same way as the sync names, but a value past the end reads as "fuori".
const char* nome(StatoCassaforte stato) {
    static constexpr std::array<const char*, 7> nomi = {"fuori",    "altro_account", "serve_dispositivo", "da_creare",
                                                         "bloccata", "pronta",        "allarme"};
    const auto i = static_cast<std::size_t>(stato);
    return i < nomi.size() ? nomi[i] : "fuori";
}

// Taken by value so that its text can be moved into the result.
ErroreComando errore_da_account(ErroreAccount errore) {
    using T = ErroreAccount::Tipo;
    switch (errore.tipo) {
        case T::Rete: return errore_da_sync(ErroreSync::rete);
        case T::Annullato: return errore_da_sync(ErroreSync::annullato);
        case T::PortaLogin: return errore_da_sync(ErroreSync::porta_login);
        case T::AccountDiverso: return errore_da_sync(ErroreSync::account_diverso);
        case T::ServeLogin: return errore_da_sync(ErroreSync::serve_login);
        // These last two kinds carry a text and use codes without the sync_ prefix, so
        // "portachiavi" here differs from the "sync_portachiavi" that errore_da_sync can give.
        case T::Login: return errore_con_dettaglio("login", std::move(errore.testo));
        case T::Portachiavi: return errore_con_dettaglio("portachiavi", std::move(errore.testo));
    }
    return errore_da_sync(ErroreSync::ignoto);
}

}  // namespace tessivar::nucleo
