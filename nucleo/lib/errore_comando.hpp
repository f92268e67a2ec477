#pragma once
// ErroreComando: the one error shape every command of the page fails with, its constructors, and the mappings of
// the account and synchronisation error kinds into it.
#include "motori/runtime/risultato.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessivar::nucleo {

struct ErroreComando {
    std::string codice;
    std::optional<std::string> dettaglio;
    std::optional<std::string> host;
    std::optional<std::string> impronta;
    // The key type of an untrusted host key and the types already trusted for that host; present together.
    std::optional<std::pair<std::string, std::vector<std::string>>> tipo_noti;
    bool salto = false;

    bool operator==(const ErroreComando&) const = default;
};

// Keys in sorted byte order; absent options left out; `salto` only when true; `tipo` and `noti` together.
nlohmann::json to_json_valore(const ErroreComando& e);
inline void to_json(nlohmann::json& j, const ErroreComando& e) { j = to_json_valore(e); }

ErroreComando nuovo_errore(std::string codice);
ErroreComando errore_con_dettaglio(std::string codice, std::string dettaglio);
// A failed job of the blocking pool or of a shell service: its description becomes the detail.
ErroreComando errore_da(std::string codice, const std::exception& e);
ErroreComando errore_appunti(std::string codice, std::string errore_servizio);

// Synchronisation error kinds, in their fixed order (the position is the kind's number).
enum class ErroreSync : std::uint8_t {
    password_sbagliata, recupero_sbagliato, non_autorizzato, rete, gia_creata, spenta, password_cambiata, revocato,
    quota, troppi_dispositivi, buste_cambiate, troppe_richieste, serve_login, account_diverso, annullato,
    porta_login, sicurezza, altro_account, non_inviati, portachiavi, archivio, ignoto,
};
const char* nome(ErroreSync kind);
inline void to_json(nlohmann::json& j, ErroreSync k) { j = nome(k); }
ErroreComando errore_da_sync(ErroreSync kind);
// The synchronisation's results: the value, or the sync error the page is told.
template <class T>
using EsitoSync = runtime::Risultato<T, ErroreSync>;
using EsitoSyncVuoto = EsitoSync<runtime::Vuoto>;

enum class StatoCassaforte : std::uint8_t { fuori, altro_account, serve_dispositivo, da_creare, bloccata, pronta, allarme };
const char* nome(StatoCassaforte stato);
inline void to_json(nlohmann::json& j, StatoCassaforte s) { j = nome(s); }

// The account error kinds, in order; `Login` and `Portachiavi` carry a text.
struct ErroreAccount {
    enum class Tipo : std::uint8_t { Rete, Annullato, PortaLogin, AccountDiverso, ServeLogin, Login, Portachiavi };
    Tipo tipo;
    std::string testo;
};
ErroreComando errore_da_account(ErroreAccount errore);
// The account's results: the value, or why there is none.
template <class T>
using EsitoAccount = runtime::Risultato<T, ErroreAccount>;
// A step that gives nothing back, or why it failed.
using EsitoAccountVuoto = EsitoAccount<runtime::Vuoto>;

}  // namespace tessivar::nucleo
