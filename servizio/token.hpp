#pragma once
// Verification of the identity provider's access tokens: JWTs (RFC 9068, "at+jwt") signed RS256 or ES256 with a key
// the provider publishes at its discovery document's "jwks_uri". The keys are fetched once and again when a token
// names a key not seen yet (at most once per `pausa_chiavi`). A token that passed is remembered, by its whole text,
// until its expiry, so that a client's every request does not cost a signature check.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tessivar::servizio {

struct Identita {
    std::string soggetto;                    // "sub": the account
    std::optional<std::int64_t> auth_time;   // when the user last signed in, Unix seconds
    std::vector<std::string> gruppi;         // "groups"
    std::int64_t scadenza = 0;               // "exp"
};

struct ImpostazioniToken {
    std::string issuer;     // compared byte for byte with "iss"
    std::string client_id;  // compared with "client_id"
    std::string pubblico;   // when not empty, "aud" must hold it
};

class Verificatore {
public:
    explicit Verificatore(ImpostazioniToken impostazioni);
    ~Verificatore();
    Verificatore(const Verificatore&) = delete;
    Verificatore& operator=(const Verificatore&) = delete;

    // The token's identity, or none when it is not a valid access token now (`ora` in Unix seconds).
    std::optional<Identita> verifica(std::string_view token, std::int64_t ora);
    // The identity of a token that passed before and has not expired, found without a signature check or a call to
    // the provider; none for any other token (which `verifica` may still accept).
    std::optional<Identita> ricordata(std::string_view token, std::int64_t ora);

    // Fetches the provider's keys; false (with the reason in `motivo`) when that failed.
    bool carica_chiavi(std::string& motivo);

private:
    struct Chiave;
    std::shared_ptr<const Chiave> chiave(const std::string& kid);
    std::optional<Identita> verifica_firma(std::string_view token, std::int64_t ora);
    void ricorda(std::string_view token, const Identita& identita, std::int64_t ora);

    ImpostazioniToken impostazioni_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const Chiave>> chiavi_;
    std::chrono::steady_clock::time_point ultimo_caricamento_{};

    std::mutex mutex_verificati_;
    std::unordered_map<std::string, Identita> verificati_;  // by the whole token; none past its "exp"
};

inline constexpr std::size_t token_ricordati_massimi = 10000;

inline constexpr std::chrono::seconds pausa_chiavi{10};  // unknown key ids cannot make us hammer the provider

}  // namespace tessivar::servizio
