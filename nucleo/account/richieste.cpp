/*
 * Sends the HTTP requests of the sign-in and reads their replies. scopri_configurazione yields the
 * provider's endpoints, and richiedi_token posts an encoded form to the endpoint it is given. Both
 * go through ClienteHttp::invia and turn failures into an ErroreAccount: Rete when no reply came,
 * otherwise a type chosen from the status and the body. Token replies, parsed or raw, are wiped
 * once they have been read.
 */
#include "nucleo/account/richieste.hpp"

#include "nucleo/account/json_stretto.hpp"

#include <sodium.h>

#include <memory>
#include <mutex>

namespace tessivar::nucleo {

ClienteHttp::ClienteHttp(runtime::FiliPropri& fili) : fili_(fili) {}

boost::asio::awaitable<std::optional<RispostaHttp>> ClienteHttp::invia(std::string url, std::optional<Segreto> modulo) {
    // The form lives, and is wiped, with the request that carries it.
    struct ConModulo {
        rete::Richiesta richiesta;
        std::optional<Segreto> modulo;
    };
    auto insieme = std::make_shared<ConModulo>();
    auto& richiesta = insieme->richiesta;
    richiesta.url = std::move(url);
    richiesta.limiti = {massimo_risposta, attesa_connessione, attesa_richiesta, {}, {}};
    insieme->modulo = std::move(modulo);
    if (insieme->modulo) {
        richiesta.metodo = "POST";
        richiesta.intestazioni.push_back("Content-Type: application/x-www-form-urlencoded");
        richiesta.corpo = insieme->modulo->testo();
    }
    // This pointer shares ownership of the whole of insieme while pointing at its request, so the
    // form stays alive for as long as anyone holds the request.
    auto risposta = co_await rete::invia(fili_, std::shared_ptr<const rete::Richiesta>(insieme, &richiesta));
    // Only a missing reply gives nothing. An HTTP error status is passed on as it is, and the
    // callers judge it.
    if (risposta.esito != rete::Esito::Risposta) co_return std::nullopt;
    co_return RispostaHttp{risposta.stato, std::move(risposta.corpo)};
}

namespace {

void codifica_in(std::string& uscita, std::string_view testo) {
    static constexpr char esadecimali[] = "0123456789ABCDEF";
    for (const char ch : testo) {
        // Without the cast, bytes above 127 could be negative and index the digit table out of
        // range. The text "a b/c" becomes "a+b%2Fc": '/' is 0x2F, so the digits are at 2 and 15.
        const auto b = static_cast<unsigned char>(ch);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '*' || b == '-' ||
            b == '.' || b == '_') {
            uscita.push_back(ch);
        } else if (b == ' ') {
            uscita.push_back('+');
        } else {
            uscita.push_back('%');
            uscita.push_back(esadecimali[b >> 4]);
            uscita.push_back(esadecimali[b & 15]);
        }
    }
}

}  // namespace

std::string codifica_modulo(const std::vector<std::pair<std::string, std::string>>& coppie) {
    std::string uscita;
    for (const auto& [nome, valore] : coppie) {
        // After one pair the text holds at least '=', so an empty text marks the first pair even
        // when names and values are empty.
        if (!uscita.empty()) uscita.push_back('&');
        codifica_in(uscita, nome);
        uscita.push_back('=');
        codifica_in(uscita, valore);
    }
    return uscita;
}

Segreto codifica_modulo_segreto(const std::vector<std::pair<std::string_view, std::string_view>>& coppie) {
    std::size_t massimo = 0;
    // A byte grows to at most three characters, and a pair adds '=' and perhaps '&'. For "a" and
    // "b c" this reserves 3 * 4 + 2 = 14, while "a=b+c" takes 5.
    for (const auto& [n, v] : coppie) massimo += 3 * (n.size() + v.size()) + 2;
    std::string uscita;
    uscita.reserve(massimo);  // no reallocation leaves a copy behind
    for (const auto& [nome, valore] : coppie) {
        if (!uscita.empty()) uscita.push_back('&');
        codifica_in(uscita, nome);
        uscita.push_back('=');
        codifica_in(uscita, valore);
    }
    Segreto s(reinterpret_cast<const std::uint8_t*>(uscita.data()), uscita.size());
    // The plain text is wiped only after s has been built from it.
    cancella_tutto(uscita);
    return s;
}

std::optional<Scoperta> leggi_scoperta(std::string_view testo) {
    auto letto = leggi_oggetto_stretto(testo);
    if (!letto) return std::nullopt;
    Scoperta s;
    const std::pair<const char*, std::string*> campi[] = {{"issuer", &s.issuer},
                                                          {"authorization_endpoint", &s.authorization_endpoint},
                                                          {"token_endpoint", &s.token_endpoint},
                                                          {"jwks_uri", &s.jwks_uri}};
    for (const auto& [nome, campo] : campi) {
        const auto it = letto->valore.find(nome);
        // The four fields must be present, be text and occur once; other fields in the document
        // are ignored, repeated or not.
        if (it == letto->valore.end() || !it->is_string() || letto->doppie.contains(nome)) return std::nullopt;
        *campo = it->get<std::string>();
    }
    return s;
}

namespace {

// Text, or null/absent (nothing); anything else is unreadable.
std::optional<std::optional<Segreto>> testo_facoltativo(const OggettoStretto& o, const char* nome) {
    if (o.doppie.contains(nome)) return std::nullopt;
    const auto it = o.valore.find(nome);
    // The outer optional tells whether the field was readable, the inner one whether it was there.
    // Absent is therefore a full outer value with an empty inner one.
    if (it == o.valore.end() || it->is_null()) return std::optional<Segreto>();
    if (!it->is_string()) return std::nullopt;
    const auto& t = it->get_ref<const std::string&>();
    return std::optional<Segreto>(Segreto(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
}

}  // namespace

std::optional<RispostaToken> leggi_risposta_token(std::string_view testo) {
    auto letto = leggi_oggetto_stretto(testo);
    if (!letto) return std::nullopt;
    // Wipes the parsed JSON on the early returns as well as at the end. It is declared after
    // letto, so it is destroyed first and its reference is still valid.
    struct Pulizia {
        nlohmann::json& j;
        ~Pulizia() { cancella_json(j); }
    } pulizia{letto->valore};
    auto access = testo_facoltativo(*letto, "access_token");
    auto refresh = testo_facoltativo(*letto, "refresh_token");
    auto id = testo_facoltativo(*letto, "id_token");
    // The access token is required; the other two may be absent but not of a wrong type.
    // expires_in is checked for repeats here because it does not pass through testo_facoltativo.
    if (!access || !*access || !refresh || !id || letto->doppie.contains("expires_in")) return std::nullopt;
    RispostaToken r{std::move(**access), std::move(*refresh), std::move(*id), std::nullopt};
    if (const auto it = letto->valore.find("expires_in"); it != letto->valore.end() && !it->is_null()) {
        // A negative, fractional or text lifetime makes the whole reply unreadable, while null
        // counts as absent.
        if (!it->is_number_unsigned()) return std::nullopt;
        r.expires_in = it->get<std::uint64_t>();
    }
    return r;
}

// Plain http is accepted only when issuer and endpoint are both on the loopback address with a
// port. An https issuer therefore cannot lead to an http endpoint.
bool endpoint_accettabile(std::string_view emittente, std::string_view endpoint) {
    constexpr std::string_view locale = "http://127.0.0.1:";
    return endpoint.starts_with("https://") || (emittente.starts_with(locale) && endpoint.starts_with(locale));
}

boost::asio::awaitable<EsitoAccount<Scoperta>> scopri_configurazione(ClienteHttp& http,
                                                                                    const std::string& emittente) {
    using T = ErroreAccount::Tipo;
    // The path is appended as it stands, so emittente must end with a slash. It is a reference
    // used again after this wait, so the caller must keep it alive until the coroutine ends.
    auto risposta = co_await http.invia(emittente + ".well-known/openid-configuration", std::nullopt);
    if (!risposta) co_return ErroreAccount{T::Rete, {}};
    if (risposta->stato < 200 || risposta->stato > 299)
        co_return ErroreAccount{T::Login, "discovery " + std::to_string(risposta->stato)};
    auto s = leggi_scoperta(risposta->corpo);
    if (!s) co_return ErroreAccount{T::Login, "discovery illeggibile"};
    // The issuer must match to the last character, trailing slash included.
    if (s->issuer != emittente || !endpoint_accettabile(emittente, s->authorization_endpoint) ||
        !endpoint_accettabile(emittente, s->token_endpoint) || !endpoint_accettabile(emittente, s->jwks_uri))
        co_return ErroreAccount{T::Login, "discovery non coerente"};
    co_return std::move(*s);
}

ErroreAccount errore_token(long stato, std::string_view corpo) {
    using T = ErroreAccount::Tipo;
    std::optional<std::string> errore;
    auto valore = rete::leggi_json_limitato(corpo);
    if (valore.is_object())
        if (const auto it = valore.find("error"); it != valore.end() && it->is_string()) errore = it->get<std::string>();
    cancella_json(valore);
    // The order matters: invalid_grant asks for a new login whatever the status, and a 5xx counts
    // as a network failure even when the body names another error. So 503 with "x" gives Rete, 400
    // with "x" gives Login "x", and 404 without a readable error gives Login "404".
    if (errore == "invalid_grant") return {T::ServeLogin, {}};
    if (stato >= 500 && stato <= 599) return {T::Rete, {}};
    if (errore) return {T::Login, *errore};
    return {T::Login, std::to_string(stato)};
}

boost::asio::awaitable<EsitoAccount<RispostaToken>> richiedi_token(ClienteHttp& http,
                                                                                  std::string endpoint, Segreto modulo) {
    auto risposta = co_await http.invia(std::move(endpoint), std::move(modulo));
    if (!risposta) co_return ErroreAccount{ErroreAccount::Tipo::Rete, {}};
    // A starting value only; both branches below replace it.
    EsitoAccount<RispostaToken> esito = ErroreAccount{ErroreAccount::Tipo::Rete, {}};
    if (risposta->stato >= 200 && risposta->stato <= 299) {
        if (auto letta = leggi_risposta_token(risposta->corpo))
            esito = std::move(*letta);
        else
            esito = ErroreAccount{ErroreAccount::Tipo::Login, "risposta token illeggibile"};
    } else {
        esito = errore_token(risposta->stato, risposta->corpo);
    }
    // The result is held in esito instead of being returned from the branches, so that this wipe
    // runs for good, unreadable and error replies alike.
    cancella_tutto(risposta->corpo);
    co_return esito;
}

}  // namespace tessivar::nucleo
