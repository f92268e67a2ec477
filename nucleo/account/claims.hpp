#pragma once
// Identity tokens: the claims of the middle part, their checks against the sign-in that asked for them, the user
// they name, the checks of a forced fresh sign-in, and the signature against the provider's published keys.
#include "nucleo/account/account.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::nucleo {

// Whole Unix seconds of the system clock; 0 before 1970.
std::uint64_t ora_unix();

// Strict base64url without fill (no stray characters, no spare bits).
std::optional<std::vector<std::uint8_t>> base64url(std::string_view testo);

// The claims object, or nothing when the token is unreadable (two dots, strict base64url, one JSON object with a
// non-empty text "sub").
std::optional<nlohmann::json> leggi_id_token(std::string_view token);
ErroreAccount id_token_illeggibile();
// "iss", "aud", "nonce", "exp", in this order; the first failure as Login "id token: <claim>".
EsitoAccountVuoto verifica_id_token(const nlohmann::json& claims, std::string_view emittente,
                                    std::string_view nonce, std::string_view cliente, std::uint64_t ora);
Utente utente_da_claims(const nlohmann::json& claims);
// The same subject as `uid` (when given), and "auth_time" + 60 >= inizio.
EsitoAccountVuoto verifica_riaccesso(const std::optional<std::string>& uid, std::uint64_t inizio,
                                     const nlohmann::json& claims);

// True when the token's header names RS256 or ES256 and its signature verifies with a key of the JWK set `chiavi`
// (the key named by "kid" when the header has one).
bool firma_valida(std::string_view token, std::string_view chiavi);

}  // namespace tessivar::nucleo
