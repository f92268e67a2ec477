/*
 * Turns an identity token's middle part into a JSON object and compares its claims with what a
 * sign-in expects. leggi_id_token comes first, since the checks and utente_da_claims work on the
 * object it returns; the signature is a separate matter, settled by firma_valida on the raw text.
 * The checks hold no state: the caller passes in the expected values and the time. A claim of the
 * wrong JSON type is treated as missing.
 */
#include "nucleo/account/claims.hpp"

#include "nucleo/account/json_stretto.hpp"

#include <sodium.h>

#include <chrono>
#include <vector>

namespace tessivar::nucleo {

std::uint64_t ora_unix() {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // A clock set before 1970 gives a negative count, which the cast alone would turn into a huge
    // number.
    return s.count() > 0 ? static_cast<std::uint64_t>(s.count()) : 0;
}

std::optional<std::vector<std::uint8_t>> base64url(std::string_view testo) {
    std::vector<std::uint8_t> byte(testo.size() * 3 / 4 + 3);
    std::size_t n = 0;
    const char* fine = nullptr;
    // Given an end pointer, the decoder stops at a stray character without failing, so fine has to
    // be compared with the end of the text. The buffer is a little larger than needed: 43
    // characters get 35 bytes and decode to 32.
    if (sodium_base642bin(byte.data(), byte.size(), testo.data(), testo.size(), nullptr, &n, &fine,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
        fine != testo.data() + testo.size())
        return std::nullopt;
    byte.resize(n);
    return byte;
}

std::optional<nlohmann::json> leggi_id_token(std::string_view token) {
    const auto primo = token.find('.');
    if (primo == std::string_view::npos) return std::nullopt;
    const auto secondo = token.find('.', primo + 1);
    if (secondo == std::string_view::npos || token.find('.', secondo + 1) != std::string_view::npos) return std::nullopt;
    // In "a.b.c" the dots are at 1 and 3, so this takes one character from position 2. Trailing
    // '=' is then dropped, because base64url refuses fill.
    auto mezzo = token.substr(primo + 1, secondo - primo - 1);
    while (!mezzo.empty() && mezzo.back() == '=') mezzo.remove_suffix(1);
    const auto byte = base64url(mezzo);
    if (!byte) return std::nullopt;
    auto letto = leggi_json_stretto(std::string_view(reinterpret_cast<const char*>(byte->data()), byte->size()));
    if (!letto || !letto->valore.is_object()) return std::nullopt;
    const auto sub = letto->valore.find("sub");
    if (sub == letto->valore.end() || !sub->is_string() || sub->get_ref<const std::string&>().empty())
        return std::nullopt;
    return std::move(letto->valore);
}

ErroreAccount id_token_illeggibile() { return {ErroreAccount::Tipo::Login, "id token illeggibile"}; }

namespace {

bool testo_uguale(const nlohmann::json& claims, const char* nome, std::string_view atteso) {
    const auto it = claims.find(nome);
    return it != claims.end() && it->is_string() && it->get_ref<const std::string&>() == atteso;
}

bool pubblico_valido(const nlohmann::json& claims, std::string_view cliente) {
    const auto it = claims.find("aud");
    if (it == claims.end()) return false;
    if (it->is_string()) return it->get_ref<const std::string&>() == cliente;
    if (!it->is_array()) return false;
    for (const auto& v : *it)
        if (v.is_string() && v.get_ref<const std::string&>() == cliente) return true;
    return false;
}

std::optional<std::uint64_t> intero(const nlohmann::json& claims, const char* nome) {
    const auto it = claims.find(nome);
    // A negative or fractional number is refused, and so is 1.7e9, which the parser stores as
    // floating point.
    if (it == claims.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

std::optional<std::string> testo(const nlohmann::json& claims, const char* nome) {
    const auto it = claims.find(nome);
    if (it == claims.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

EsitoAccountVuoto verifica_id_token(const nlohmann::json& claims, std::string_view emittente,
                                    std::string_view nonce, std::string_view cliente, std::uint64_t ora) {
    auto fallito = [](const char* claim) { return ErroreAccount{ErroreAccount::Tipo::Login, std::string("id token: ") + claim}; };
    if (!testo_uguale(claims, "iss", emittente)) return fallito("iss");
    if (!pubblico_valido(claims, cliente)) return fallito("aud");
    if (!testo_uguale(claims, "nonce", nonce)) return fallito("nonce");
    const auto exp = intero(claims, "exp");
    // A token is expired from the very second exp names: with ora 100, exp 100 fails and 101
    // passes.
    if (!exp || *exp <= ora) return fallito("exp");
    return runtime::Vuoto{};
}

Utente utente_da_claims(const nlohmann::json& claims) {
    Utente u;
    u.uid = testo(claims, "sub").value_or("");
    u.email = testo(claims, "email");
    u.nome = testo(claims, "name");
    if (!u.nome) u.nome = testo(claims, "preferred_username");
    return u;
}

EsitoAccountVuoto verifica_riaccesso(const std::optional<std::string>& uid, std::uint64_t inizio,
                                     const nlohmann::json& claims) {
    if (uid && !testo_uguale(claims, "sub", *uid)) return ErroreAccount{ErroreAccount::Tipo::AccountDiverso, {}};
    const auto auth_time = intero(claims, "auth_time");
    // Comparing before subtracting keeps the unsigned difference from wrapping when auth_time is
    // later than inizio. With inizio 1000, an auth_time of 940 passes and 939 asks for a new
    // login.
    if (!auth_time || (inizio > *auth_time && inizio - *auth_time > 60)) return ErroreAccount{ErroreAccount::Tipo::ServeLogin, {}};
    return runtime::Vuoto{};
}

}  // namespace tessivar::nucleo
