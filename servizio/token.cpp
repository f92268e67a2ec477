/*
 * Turns a bearer token into an Identita, or into nothing if any check fails. A token goes first to
 * the map of those already verified; otherwise its header picks a provider key by kid, the
 * signature is checked over the raw text, and only then are the claims read. Keys come from the
 * issuer's discovery document and the key set it names, fetched on an unknown kid at most once per
 * pausa_chiavi. Two locks are kept apart: mutex_ guards the keys and the time of the last fetch,
 * mutex_verificati_ the remembered tokens, and neither is held during network traffic or signature
 * checks.
 */
#include "servizio/token.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>

namespace tessivar::servizio {
namespace {

constexpr std::size_t risposta_provider_massima = 1 << 20;
// A long because curl_easy_setopt is variadic and reads this option as a long; an int here would
// be undefined behaviour.
constexpr long attesa_provider_s = 10;
constexpr std::int64_t tolleranza_orologio_s = 60;  // an "nbf" a little ahead of our clock still passes
constexpr std::size_t soggetto_massimo = 1024;

using Json = nlohmann::json;

struct LiberaChiave {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using ChiavePubblica = std::unique_ptr<EVP_PKEY, LiberaChiave>;

// Curl's write callback, called once per piece; the unnamed argument is the element size, which
// curl always passes as 1. The cap is tested before appending, so the text never grows past 1 MiB,
// while a document of exactly that size still passes.
std::size_t raccogli(char* dati, std::size_t, std::size_t n, void* destinazione) {
    auto& testo = *static_cast<std::string*>(destinazione);
    if (testo.size() + n > risposta_provider_massima) return 0;  // makes curl fail the transfer
    testo.append(dati, n);
    return n;
}

// GET of a provider document; none on any failure or a status other than 200.
std::optional<std::string> scarica(const std::string& url, std::string& motivo) {
    CURL* c = curl_easy_init();
    if (!c) {
        motivo = "curl_easy_init failed";
        return std::nullopt;
    }
    std::string corpo;
    // The first option that fails stops the chain, and the request is then not sent but reported
    // as CURLE_FAILED_INIT. The protocol list matters because the second URL comes out of a
    // fetched document: a file: address, for instance, is refused. NOSIGNAL keeps curl's timeouts
    // from using signals, which do not mix with threads. Redirects are not followed, curl's
    // default, so a 302 ends as a status other than 200.
    bool impostato = curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
                     curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
                     curl_easy_setopt(c, CURLOPT_TIMEOUT, attesa_provider_s) == CURLE_OK &&
                     curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                     curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, raccogli) == CURLE_OK &&
                     curl_easy_setopt(c, CURLOPT_WRITEDATA, &corpo) == CURLE_OK;
    CURLcode esito = impostato ? curl_easy_perform(c) : CURLE_FAILED_INIT;
    long stato = 0;
    if (esito == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &stato);
    // Released before the result is looked at, so each return below is free of it;
    // curl_easy_strerror needs no handle.
    curl_easy_cleanup(c);
    if (esito != CURLE_OK) {
        motivo = std::string(url) + ": " + curl_easy_strerror(esito);
        return std::nullopt;
    }
    if (stato != 200) {
        motivo = url + ": status " + std::to_string(stato);
        return std::nullopt;
    }
    return corpo;
}

// Strict base64url without padding. The output buffer is as long as the input, which is enough
// since four characters give at most three bytes: 86 characters become the 64 bytes of an ES256
// signature. Empty text gives an empty string, not none.
std::optional<std::string> da_base64url(std::string_view testo) {
    std::string byte(testo.size(), '\0');
    std::size_t lunghezza = 0;
    const char* fine = nullptr;
    // Given an end pointer, libsodium stops at a character it does not know and still reports
    // success, so the comparison with the end of the text is what refuses trailing characters such
    // as "=".
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(byte.data()), byte.size(), testo.data(), testo.size(),
                          nullptr, &lunghezza, &fine, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
        fine != testo.data() + testo.size()) {
        return std::nullopt;
    }
    byte.resize(lunghezza);
    return byte;
}

std::optional<std::string> campo_base64url(const Json& jwk, const char* nome) {
    if (!jwk.contains(nome) || !jwk[nome].is_string()) return std::nullopt;
    return da_base64url(jwk[nome].get_ref<const std::string&>());
}

// A public key from its JWK (RSA with n and e, or EC P-256 with x and y).
ChiavePubblica chiave_da_jwk(const Json& jwk, std::string& algoritmo) {
    if (!jwk.is_object() || !jwk.contains("kty") || !jwk["kty"].is_string()) return nullptr;
    auto kty = jwk["kty"].get<std::string>();
    OSSL_PARAM_BLD* costruttore = OSSL_PARAM_BLD_new();
    if (!costruttore) return nullptr;
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    // Declared out here because the builder keeps pointers to what is pushed and copies it only in
    // OSSL_PARAM_BLD_to_param. The point, n and e must therefore all outlive that call.
    std::string punto;
    const char* tipo = nullptr;
    bool pronto = false;
    if (kty == "RSA") {
        auto bn = campo_base64url(jwk, "n");
        auto be = campo_base64url(jwk, "e");
        if (bn && be) {
            n = BN_bin2bn(reinterpret_cast<const unsigned char*>(bn->data()), static_cast<int>(bn->size()), nullptr);
            e = BN_bin2bn(reinterpret_cast<const unsigned char*>(be->data()), static_cast<int>(be->size()), nullptr);
            pronto = n && e && OSSL_PARAM_BLD_push_BN(costruttore, OSSL_PKEY_PARAM_RSA_N, n) &&
                     OSSL_PARAM_BLD_push_BN(costruttore, OSSL_PKEY_PARAM_RSA_E, e);
            tipo = "RSA";
            // The algorithm follows from the key's type, not from the JWK's own "alg", which
            // carica_chiavi compares with it afterwards.
            algoritmo = "RS256";
        }
    } else if (kty == "EC" && jwk.value("crv", "") == "P-256") {
        auto x = campo_base64url(jwk, "x");
        auto y = campo_base64url(jwk, "y");
        // Both coordinates must be full width, leading zeros included, as the point below is their
        // plain concatenation: one format byte for "uncompressed", then 32 and 32, 65 bytes in
        // all.
        if (x && y && x->size() == 32 && y->size() == 32) {
            punto = "\x04" + *x + *y;
            pronto = OSSL_PARAM_BLD_push_utf8_string(costruttore, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) &&
                     OSSL_PARAM_BLD_push_octet_string(costruttore, OSSL_PKEY_PARAM_PUB_KEY, punto.data(), punto.size());
            tipo = "EC";
            algoritmo = "ES256";
        }
    }
    EVP_PKEY* chiave = nullptr;
    // Each step runs only if the one before gave something, so any failure falls through to the
    // frees below with null pointers, which they all accept.
    OSSL_PARAM* parametri = pronto ? OSSL_PARAM_BLD_to_param(costruttore) : nullptr;
    EVP_PKEY_CTX* ctx = parametri ? EVP_PKEY_CTX_new_from_name(nullptr, tipo, nullptr) : nullptr;
    if (ctx && EVP_PKEY_fromdata_init(ctx) == 1) {
        if (EVP_PKEY_fromdata(ctx, &chiave, EVP_PKEY_PUBLIC_KEY, parametri) != 1) chiave = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(parametri);
    OSSL_PARAM_BLD_free(costruttore);
    BN_free(n);
    BN_free(e);
    // The size is known only once the key is built. A 1024-bit RSA key is dropped here and the
    // caller gets null, as for any other JWK it cannot use.
    if (chiave && kty == "RSA" && EVP_PKEY_get_bits(chiave) < 2048) {
        EVP_PKEY_free(chiave);
        chiave = nullptr;
    }
    return ChiavePubblica(chiave);
}

// ES256 signatures travel as r || s; OpenSSL verifies DER.
std::optional<std::string> firma_der(std::string_view grezza) {
    if (grezza.size() != 64) return std::nullopt;
    ECDSA_SIG* firma = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(grezza.data()), 32, nullptr);
    BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(grezza.data()) + 32, 32, nullptr);
    // ECDSA_SIG_set0 takes over r and s only when it succeeds. On this failure path they are still
    // ours to free; after it, freeing the signature frees them too.
    if (!firma || !r || !s || ECDSA_SIG_set0(firma, r, s) != 1) {
        BN_free(r);
        BN_free(s);
        ECDSA_SIG_free(firma);
        return std::nullopt;
    }
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the output itself, hence the OPENSSL_free once it is
    // copied. The length varies, because DER integers drop leading zeros and may gain a sign byte.
    int lunghezza = i2d_ECDSA_SIG(firma, &der);
    ECDSA_SIG_free(firma);
    if (lunghezza <= 0) return std::nullopt;
    std::string uscita(reinterpret_cast<char*>(der), static_cast<std::size_t>(lunghezza));
    OPENSSL_free(der);
    return uscita;
}

bool firma_valida(EVP_PKEY* chiave, std::string_view firmato, std::string_view firma) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Only 1 means a valid signature: a mismatch gives 0 and errors may be negative, so a plain
    // truth test would accept an error. For RSA keys the default padding is PKCS #1 v1.5, the one
    // RS256 uses.
    bool valida = ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, chiave) == 1 &&
                  EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(firma.data()), firma.size(),
                                   reinterpret_cast<const unsigned char*>(firmato.data()), firmato.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return valida;
}

std::optional<Json> oggetto_json(std::string_view parte) {
    auto testo = da_base64url(parte);
    if (!testo) return std::nullopt;
    // With exceptions off, malformed JSON yields a discarded value, which is not an object and so
    // takes the same way out as a number or an array.
    auto j = Json::parse(*testo, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    return j;
}

// Accepts access tokens only: "AT+JWT" passes after lowering its case, while plain "JWT" or a
// missing typ does not.
bool tipo_accesso(const Json& intestazione) {
    if (!intestazione.contains("typ") || !intestazione["typ"].is_string()) return false;
    auto typ = intestazione["typ"].get<std::string>();
    std::transform(typ.begin(), typ.end(), typ.begin(), [](unsigned char c) { return std::tolower(c); });
    return typ == "at+jwt" || typ == "application/at+jwt";
}

// None both for an absent field and for one of another type, 1.0 and "1" included; a caller that
// treats the two differently must test for presence itself.
std::optional<std::int64_t> intero(const Json& j, const char* nome) {
    if (!j.contains(nome) || !j[nome].is_number_integer()) return std::nullopt;
    return j[nome].get<std::int64_t>();
}

bool testo_uguale(const Json& j, const char* nome, const std::string& atteso) {
    return j.contains(nome) && j[nome].is_string() && j[nome].get_ref<const std::string&>() == atteso;
}

// An audience may be one text or an array of them. In an array one match is enough, elements that
// are not texts are passed over, and an empty array matches nothing.
bool pubblico_valido(const Json& aud, const std::string& atteso) {
    if (aud.is_string()) return aud.get_ref<const std::string&>() == atteso;
    if (!aud.is_array()) return false;
    return std::any_of(aud.begin(), aud.end(), [&](const Json& a) { return a.is_string() && a == atteso; });
}

// The claims' checks; the signature was already verified.
std::optional<Identita> identita_da(const Json& c, const ImpostazioniToken& imp, std::int64_t ora) {
    auto exp = intero(c, "exp");
    // An absent nbf counts as 0 and passes, but one that is present and not an integer stays none
    // and refuses the token below.
    auto nbf = c.contains("nbf") ? intero(c, "nbf") : std::optional<std::int64_t>(0);
    if (!testo_uguale(c, "iss", imp.issuer) || !testo_uguale(c, "client_id", imp.client_id)) return std::nullopt;
    // Expiry has no tolerance: at ora equal to exp the token is already refused. For nbf, with ora
    // 1000, 1060 passes and 1061 does not.
    if (!exp || ora >= *exp || !nbf || *nbf > ora + tolleranza_orologio_s) return std::nullopt;
    if (!imp.pubblico.empty() && (!c.contains("aud") || !pubblico_valido(c["aud"], imp.pubblico))) return std::nullopt;
    if (!c.contains("sub") || !c["sub"].is_string()) return std::nullopt;
    // A missing auth_time does not refuse the token; it stays none for the caller to judge. The
    // expiry goes along because ricordata uses it to drop the remembered entry.
    Identita id{c["sub"].get<std::string>(), intero(c, "auth_time"), {}, *exp};
    if (id.soggetto.empty() || id.soggetto.size() > soggetto_massimo) return std::nullopt;
    if (c.contains("groups") && c["groups"].is_array()) {
        for (const auto& g : c["groups"]) {
            if (g.is_string()) id.gruppi.push_back(g.get<std::string>());
        }
    }
    return id;
}

}  // namespace

// Held through shared_ptr to const, so a verification under way keeps its key even if
// carica_chiavi replaces the whole map meanwhile.
struct Verificatore::Chiave {
    std::string algoritmo;
    ChiavePubblica chiave;
};

Verificatore::Verificatore(ImpostazioniToken impostazioni) : impostazioni_(std::move(impostazioni)) {}
Verificatore::~Verificatore() = default;

bool Verificatore::carica_chiavi(std::string& motivo) {
    // Trailing slashes go only for building the address, so that it has a single one before
    // ".well-known". The issuer compared below is the configured text, slash included.
    auto base = impostazioni_.issuer;
    while (!base.empty() && base.back() == '/') base.pop_back();
    auto scoperta = scarica(base + "/.well-known/openid-configuration", motivo);
    if (!scoperta) return false;
    auto meta = Json::parse(*scoperta, nullptr, false);
    if (!meta.is_object() || !testo_uguale(meta, "issuer", impostazioni_.issuer) || !meta.contains("jwks_uri") ||
        !meta["jwks_uri"].is_string()) {
        motivo = "the discovery document does not name this issuer and its jwks_uri";
        return false;
    }
    auto testo = scarica(meta["jwks_uri"].get<std::string>(), motivo);
    if (!testo) return false;
    auto jwks = Json::parse(*testo, nullptr, false);
    if (!jwks.is_object() || !jwks.contains("keys") || !jwks["keys"].is_array()) {
        motivo = "the key set is not a JWKS";
        return false;
    }
    // Built apart and swapped in at the end: a failed fetch returns earlier and leaves the old
    // keys in use, and a key the provider no longer lists disappears.
    std::map<std::string, std::shared_ptr<const Chiave>> nuove;
    for (const auto& jwk : jwks["keys"]) {
        if (!jwk.is_object() || !jwk.contains("kid") || !jwk["kid"].is_string()) continue;
        // A key without "use" is taken as fit for signatures; an unusable key is skipped without
        // failing the rest of the set.
        if (jwk.contains("use") && jwk["use"] != "sig") continue;
        std::string algoritmo;
        auto chiave = chiave_da_jwk(jwk, algoritmo);
        if (!chiave) continue;
        if (jwk.contains("alg") && jwk["alg"] != algoritmo) continue;
        // If two usable keys share a kid, the later one in the set wins.
        nuove[jwk["kid"].get<std::string>()] = std::make_shared<Chiave>(Chiave{algoritmo, std::move(chiave)});
    }
    std::lock_guard blocco(mutex_);
    chiavi_ = std::move(nuove);
    return true;
}

std::shared_ptr<const Verificatore::Chiave> Verificatore::chiave(const std::string& kid) {
    {
        std::lock_guard blocco(mutex_);
        if (auto i = chiavi_.find(kid); i != chiavi_.end()) return i->second;
        auto ora = std::chrono::steady_clock::now();
        // The default time_point means no fetch was tried from here yet, so the first unknown kid
        // is never held back by the pause.
        if (ora - ultimo_caricamento_ < pausa_chiavi && ultimo_caricamento_ != std::chrono::steady_clock::time_point{}) {
            return nullptr;
        }
        // Set before the fetch, and even if it then fails, so that a stream of unknown kids or a
        // provider that is down costs one attempt per pause. Other threads asking for an unknown
        // kid meanwhile get null at once.
        ultimo_caricamento_ = ora;
    }
    std::string motivo;
    // The lock was let go above because carica_chiavi takes mutex_ itself. A failure is only
    // logged, and the lookup then runs on the keys already held.
    if (!carica_chiavi(motivo)) std::fprintf(stderr, "tessivar-sync: provider keys: %s\n", motivo.c_str());
    std::lock_guard blocco(mutex_);
    auto i = chiavi_.find(kid);
    return i == chiavi_.end() ? nullptr : i->second;
}

std::optional<Identita> Verificatore::verifica(std::string_view token, std::int64_t ora) {
    if (auto id = ricordata(token, ora)) return id;
    auto id = verifica_firma(token, ora);
    // Only successes are remembered, so a refused token goes through the full check each time it
    // comes.
    if (id) ricorda(token, *id, ora);
    return id;
}

std::optional<Identita> Verificatore::ricordata(std::string_view token, std::int64_t ora) {
    std::lock_guard blocco(mutex_verificati_);
    auto i = verificati_.find(std::string(token));
    if (i == verificati_.end()) return std::nullopt;
    // The same bound as in identita_da, so a remembered token ends at the same second as one
    // checked afresh.
    if (ora >= i->second.scadenza) {
        verificati_.erase(i);
        return std::nullopt;
    }
    return i->second;
}

void Verificatore::ricorda(std::string_view token, const Identita& identita, std::int64_t ora) {
    std::lock_guard blocco(mutex_verificati_);
    // Keeps the map bounded. Expired entries go first; if that frees nothing, all go, which costs
    // the live tokens just one more signature check each.
    if (verificati_.size() >= token_ricordati_massimi) {
        std::erase_if(verificati_, [ora](const auto& voce) { return ora >= voce.second.scadenza; });
        if (verificati_.size() >= token_ricordati_massimi) verificati_.clear();
    }
    // If another thread remembered the same token in the meantime, emplace leaves its entry as it
    // is.
    verificati_.emplace(token, identita);
}

std::optional<Identita> Verificatore::verifica_firma(std::string_view token, std::int64_t ora) {
    auto primo = token.find('.');
    auto secondo = primo == std::string_view::npos ? primo : token.find('.', primo + 1);
    // Exactly two dots are required. For "a.b.c" they are at 1 and 3: the header is "a", the
    // claims "b", the signature "c", and the signed text is "a.b".
    if (secondo == std::string_view::npos || token.find('.', secondo + 1) != std::string_view::npos) return std::nullopt;
    auto intestazione = oggetto_json(token.substr(0, primo));
    // A "crit" header lists extensions the reader must understand; none is supported here, so its
    // mere presence refuses the token.
    if (!intestazione || !tipo_accesso(*intestazione) || intestazione->contains("crit")) return std::nullopt;
    if (!intestazione->contains("kid") || !(*intestazione)["kid"].is_string()) return std::nullopt;
    if (!intestazione->contains("alg") || !(*intestazione)["alg"].is_string()) return std::nullopt;
    auto chiave_firma = chiave((*intestazione)["kid"].get<std::string>());
    // The header's alg must be the one tied to the key, so a token cannot choose how its signature
    // is checked.
    if (!chiave_firma || (*intestazione)["alg"] != chiave_firma->algoritmo) return std::nullopt;

    auto firma = da_base64url(token.substr(secondo + 1));
    if (!firma) return std::nullopt;
    if (chiave_firma->algoritmo == "ES256") {
        firma = firma_der(*firma);
        if (!firma) return std::nullopt;
    }
    // The signature covers the encoded text as it came, not the decoded parts. The claims are
    // decoded only after it holds.
    if (!firma_valida(chiave_firma->chiave.get(), token.substr(0, secondo), *firma)) return std::nullopt;
    auto contenuto = oggetto_json(token.substr(primo + 1, secondo - primo - 1));
    if (!contenuto) return std::nullopt;
    return identita_da(*contenuto, impostazioni_, ora);
}

}  // namespace tessivar::servizio
