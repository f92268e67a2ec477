#pragma once
// The requests to the identity provider: its HTTP client (the program's one, motori/rete, with the provider's
// limits), discovery, the token endpoint, and the strict JSON readers of their answers.
#include "motori/rete/http.hpp"
#include "motori/rete/json.hpp"
#include "motori/runtime/runtime.hpp"
#include "motori/runtime/segreto.hpp"
#include "nucleo/lib/errore_comando.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tessivar::nucleo {

using rete::cancella_json;
using rete::cancella_tutto;
inline constexpr std::chrono::seconds attesa_connessione{15};
inline constexpr std::chrono::seconds attesa_richiesta{30};
inline constexpr std::size_t massimo_risposta = 1024 * 1024;  // a provider answer is a few KiB; more is no answer

struct RispostaHttp {
    long stato = 0;
    std::string corpo;  // wiped by its owner when it may hold tokens
};

class ClienteHttp {
public:
    explicit ClienteHttp(runtime::FiliPropri& fili);
    // GET, or POST of `modulo` (application/x-www-form-urlencoded) when given, on a thread of its own. Nothing when
    // the request cannot be built, sent or answered, or its answer is larger than massimo_risposta.
    boost::asio::awaitable<std::optional<RispostaHttp>> invia(std::string url, std::optional<Segreto> modulo);

private:
    runtime::FiliPropri& fili_;
};

// The form serializer of application/x-www-form-urlencoded.
std::string codifica_modulo(const std::vector<std::pair<std::string, std::string>>& coppie);
Segreto codifica_modulo_segreto(const std::vector<std::pair<std::string_view, std::string_view>>& coppie);

struct Scoperta {
    std::string issuer;
    std::string authorization_endpoint;
    std::string token_endpoint;
    std::string jwks_uri;
};
// An object with the four texts (any order, other members skipped, none twice); white space around it only.
std::optional<Scoperta> leggi_scoperta(std::string_view testo);

struct RispostaToken {
    Segreto access_token;
    std::optional<Segreto> refresh_token;
    std::optional<Segreto> id_token;
    std::optional<std::uint64_t> expires_in;
};
std::optional<RispostaToken> leggi_risposta_token(std::string_view testo);

// An https endpoint, or an http://127.0.0.1: one when the issuer is one too.
bool endpoint_accettabile(std::string_view emittente, std::string_view endpoint);

// Discovery at `emittente` + ".well-known/openid-configuration", checked against the issuer.
boost::asio::awaitable<EsitoAccount<Scoperta>> scopri_configurazione(ClienteHttp& http,
                                                                                    const std::string& emittente);
// A form POST to the token endpoint; the provider's error answers mapped to the account errors.
boost::asio::awaitable<EsitoAccount<RispostaToken>> richiedi_token(ClienteHttp& http,
                                                                                  std::string endpoint, Segreto modulo);
// The token endpoint's error answer (status not 2xx) as an account error.
ErroreAccount errore_token(long stato, std::string_view corpo);

}  // namespace tessivar::nucleo
