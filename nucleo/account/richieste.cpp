#include "nucleo/account/richieste.hpp"

#include "nucleo/account/json_stretto.hpp"

#include <curl/curl.h>
#include <sodium.h>

#include <memory>
#include <mutex>

namespace tessivar::nucleo {

void cancella_tutto(std::string& testo) {
    testo.resize(testo.capacity());
    if (!testo.empty()) sodium_memzero(testo.data(), testo.size());
    testo.clear();
}

void cancella_json(nlohmann::json& valore) {
    if (valore.is_string()) {
        cancella_tutto(valore.get_ref<std::string&>());
    } else if (valore.is_structured()) {
        for (auto& v : valore) cancella_json(v);
    }
}

namespace {

void prepara_curl() {
    static std::once_flag una_volta;
    std::call_once(una_volta, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("client HTTP");
    });
}

struct Raccolta {
    std::string corpo;
    bool troppo = false;
};

std::size_t raccogli(char* dati, std::size_t, std::size_t n, void* utente) {
    auto& r = *static_cast<Raccolta*>(utente);
    if (r.corpo.size() + n > massimo_risposta) {
        r.troppo = true;
        return 0;  // ends the transfer with an error
    }
    r.corpo.append(dati, n);
    return n;
}

// Test builds also speak plain http, for a provider on loopback (endpoint_accettabile allows no other).
#ifdef TESSIVAR_PROVE
constexpr const char* protocolli = "http,https";
#else
constexpr const char* protocolli = "https";
#endif

std::optional<RispostaHttp> esegui(const std::string& url, const Segreto* modulo) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
    if (!h) return std::nullopt;
    CURL* c = h.get();
    Raccolta r;
    curl_slist* intestazioni = nullptr;
    bool ok = curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocolli) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_USERAGENT, agente_http) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, attesa_connessione_s) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_TIMEOUT, attesa_richiesta_s) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(massimo_risposta)) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, raccogli) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_WRITEDATA, &r) == CURLE_OK;
    if (ok && modulo) {
        intestazioni = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
        ok = intestazioni && curl_easy_setopt(c, CURLOPT_HTTPHEADER, intestazioni) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(modulo->data())) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(modulo->size())) == CURLE_OK;
    }
    long stato = 0;
    ok = ok && curl_easy_perform(c) == CURLE_OK && !r.troppo &&
         curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &stato) == CURLE_OK;
    curl_slist_free_all(intestazioni);
    if (!ok) {
        cancella_tutto(r.corpo);
        return std::nullopt;
    }
    return RispostaHttp{stato, std::move(r.corpo)};
}

}  // namespace

ClienteHttp::ClienteHttp(runtime::asio::thread_pool& pool) : pool_(pool) { prepara_curl(); }

boost::asio::awaitable<std::optional<RispostaHttp>> ClienteHttp::invia(std::string url, std::optional<Segreto> modulo) {
    auto lavoro = [url = std::move(url), modulo = std::make_shared<std::optional<Segreto>>(std::move(modulo))] {
        return esegui(url, *modulo ? &**modulo : nullptr);
    };
    co_return co_await runtime::in_bloccante(pool_, std::move(lavoro));
}

namespace {

void codifica_in(std::string& uscita, std::string_view testo) {
    static constexpr char esadecimali[] = "0123456789ABCDEF";
    for (const char ch : testo) {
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
        if (!uscita.empty()) uscita.push_back('&');
        codifica_in(uscita, nome);
        uscita.push_back('=');
        codifica_in(uscita, valore);
    }
    return uscita;
}

Segreto codifica_modulo_segreto(const std::vector<std::pair<std::string_view, std::string_view>>& coppie) {
    std::size_t massimo = 0;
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
    if (it == o.valore.end() || it->is_null()) return std::optional<Segreto>();
    if (!it->is_string()) return std::nullopt;
    const auto& t = it->get_ref<const std::string&>();
    return std::optional<Segreto>(Segreto(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
}

}  // namespace

std::optional<RispostaToken> leggi_risposta_token(std::string_view testo) {
    auto letto = leggi_oggetto_stretto(testo);
    if (!letto) return std::nullopt;
    struct Pulizia {
        nlohmann::json& j;
        ~Pulizia() { cancella_json(j); }
    } pulizia{letto->valore};
    auto access = testo_facoltativo(*letto, "access_token");
    auto refresh = testo_facoltativo(*letto, "refresh_token");
    auto id = testo_facoltativo(*letto, "id_token");
    if (!access || !*access || !refresh || !id || letto->doppie.contains("expires_in")) return std::nullopt;
    RispostaToken r{std::move(**access), std::move(*refresh), std::move(*id), std::nullopt};
    if (const auto it = letto->valore.find("expires_in"); it != letto->valore.end() && !it->is_null()) {
        if (!it->is_number_unsigned()) return std::nullopt;
        r.expires_in = it->get<std::uint64_t>();
    }
    return r;
}

bool endpoint_accettabile(std::string_view emittente, std::string_view endpoint) {
    constexpr std::string_view locale = "http://127.0.0.1:";
    return endpoint.starts_with("https://") || (emittente.starts_with(locale) && endpoint.starts_with(locale));
}

boost::asio::awaitable<std::variant<Scoperta, ErroreAccount>> scopri_configurazione(ClienteHttp& http,
                                                                                    const std::string& emittente) {
    using T = ErroreAccount::Tipo;
    auto risposta = co_await http.invia(emittente + ".well-known/openid-configuration", std::nullopt);
    if (!risposta) co_return ErroreAccount{T::Rete, {}};
    if (risposta->stato < 200 || risposta->stato > 299)
        co_return ErroreAccount{T::Login, "discovery " + std::to_string(risposta->stato)};
    auto s = leggi_scoperta(risposta->corpo);
    if (!s) co_return ErroreAccount{T::Login, "discovery illeggibile"};
    if (s->issuer != emittente || !endpoint_accettabile(emittente, s->authorization_endpoint) ||
        !endpoint_accettabile(emittente, s->token_endpoint) || !endpoint_accettabile(emittente, s->jwks_uri))
        co_return ErroreAccount{T::Login, "discovery non coerente"};
    co_return std::move(*s);
}

ErroreAccount errore_token(long stato, std::string_view corpo) {
    using T = ErroreAccount::Tipo;
    std::optional<std::string> errore;
    auto valore = nlohmann::json::parse(corpo, nullptr, false);
    if (valore.is_object())
        if (const auto it = valore.find("error"); it != valore.end() && it->is_string()) errore = it->get<std::string>();
    cancella_json(valore);
    if (errore == "invalid_grant") return {T::ServeLogin, {}};
    if (stato >= 500 && stato <= 599) return {T::Rete, {}};
    if (errore) return {T::Login, *errore};
    return {T::Login, std::to_string(stato)};
}

boost::asio::awaitable<std::variant<RispostaToken, ErroreAccount>> richiedi_token(ClienteHttp& http,
                                                                                  std::string endpoint, Segreto modulo) {
    auto risposta = co_await http.invia(std::move(endpoint), std::move(modulo));
    if (!risposta) co_return ErroreAccount{ErroreAccount::Tipo::Rete, {}};
    std::variant<RispostaToken, ErroreAccount> esito = ErroreAccount{ErroreAccount::Tipo::Rete, {}};
    if (risposta->stato >= 200 && risposta->stato <= 299) {
        if (auto letta = leggi_risposta_token(risposta->corpo))
            esito = std::move(*letta);
        else
            esito = ErroreAccount{ErroreAccount::Tipo::Login, "risposta token illeggibile"};
    } else {
        esito = errore_token(risposta->stato, risposta->corpo);
    }
    cancella_tutto(risposta->corpo);
    co_return esito;
}

}  // namespace tessivar::nucleo
