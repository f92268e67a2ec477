// The identity token's signature against the provider's published keys (JWK set), with OpenSSL: RS256 (RSA of at
// least 2048 bits, PKCS #1 v1.5 with SHA-256) and ES256 (P-256 with SHA-256); no other algorithm is accepted.
#include "nucleo/account/claims.hpp"
#include "nucleo/account/json_stretto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

namespace tessivar::nucleo {

namespace {

// Makes an OpenSSL free function into a deleter type without state, so the pointers below release
// their objects on early returns too.
template <class T, void (*F)(T*)>
struct Libera {
    void operator()(T* p) const { F(p); }
};
using Bn = std::unique_ptr<BIGNUM, Libera<BIGNUM, BN_free>>;
using Chiave = std::unique_ptr<EVP_PKEY, Libera<EVP_PKEY, EVP_PKEY_free>>;
using ContestoChiave = std::unique_ptr<EVP_PKEY_CTX, Libera<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Parametri = std::unique_ptr<OSSL_PARAM, Libera<OSSL_PARAM, OSSL_PARAM_free>>;
using Costruttore = std::unique_ptr<OSSL_PARAM_BLD, Libera<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ContestoFirma = std::unique_ptr<EVP_MD_CTX, Libera<EVP_MD_CTX, EVP_MD_CTX_free>>;
using Sig = std::unique_ptr<ECDSA_SIG, Libera<ECDSA_SIG, ECDSA_SIG_free>>;

std::optional<std::vector<std::uint8_t>> campo(const nlohmann::json& jwk, const char* nome) {
    const auto it = jwk.find(nome);
    if (it == jwk.end() || !it->is_string()) return std::nullopt;
    return base64url(it->get_ref<const std::string&>());
}

// A missing or non-text field reads as the empty string, which matches none of the names it is
// compared with below.
std::string testo_di(const nlohmann::json& o, const char* nome) {
    const auto it = o.find(nome);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The bytes are read as an unsigned big-endian number, the order a JWK uses.
Bn numero(const std::vector<std::uint8_t>& byte) {
    return Bn(BN_bin2bn(byte.data(), static_cast<int>(byte.size()), nullptr));
}

Chiave da_parametri(const char* tipo, const OSSL_PARAM* parametri) {
    ContestoChiave ctx(EVP_PKEY_CTX_new_from_name(nullptr, tipo, nullptr));
    EVP_PKEY* chiave = nullptr;
    // chiave is still null if a step before fromdata fails, so there is nothing to free on that
    // return. The selection asks for the public part only, and the const_cast is there because the
    // call takes a non-const pointer.
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &chiave, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(parametri)) != 1)
        return nullptr;
    return Chiave(chiave);
}

Chiave chiave_rsa(const nlohmann::json& jwk) {
    const auto n = campo(jwk, "n"), e = campo(jwk, "e");
    if (!n || !e) return nullptr;
    Bn bn_n = numero(*n), bn_e = numero(*e);
    Costruttore b(OSSL_PARAM_BLD_new());
    // The builder keeps pointers to the numbers and copies them out only in
    // OSSL_PARAM_BLD_to_param, so bn_n and bn_e must live until then.
    if (!bn_n || !bn_e || !b || OSSL_PARAM_BLD_push_BN(b.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(b.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1)
        return nullptr;
    Parametri p(OSSL_PARAM_BLD_to_param(b.get()));
    if (!p) return nullptr;
    auto chiave = da_parametri("RSA", p.get());
    // The size is that of the modulus as a number: leading zero bytes in "n" do not raise it, and
    // 2047 bits are refused.
    if (!chiave || EVP_PKEY_get_bits(chiave.get()) < 2048) return nullptr;
    return chiave;
}

Chiave chiave_ec(const nlohmann::json& jwk) {
    const auto x = campo(jwk, "x"), y = campo(jwk, "y");
    // Both coordinates must have their full width, leading zeros included, because the point built
    // below has no separator between them.
    if (testo_di(jwk, "crv") != "P-256" || !x || !y || x->size() != 32 || y->size() != 32) return nullptr;
    // An uncompressed point is 0x04, then x, then y: 1 + 32 + 32 = 65 bytes.
    std::vector<std::uint8_t> punto{0x04};
    punto.insert(punto.end(), x->begin(), x->end());
    punto.insert(punto.end(), y->begin(), y->end());
    Costruttore b(OSSL_PARAM_BLD_new());
    if (!b || OSSL_PARAM_BLD_push_utf8_string(b.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(b.get(), OSSL_PKEY_PARAM_PUB_KEY, punto.data(), punto.size()) != 1)
        return nullptr;
    Parametri p(OSSL_PARAM_BLD_to_param(b.get()));
    return p ? da_parametri("EC", p.get()) : nullptr;
}

// ES256 signatures travel as r || s (32 bytes each); OpenSSL verifies the DER form.
std::optional<std::vector<std::uint8_t>> der_ecdsa(const std::vector<std::uint8_t>& firma) {
    if (firma.size() != 64) return std::nullopt;
    Sig sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(firma.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(firma.data() + 32, 32, nullptr);
    // On success ECDSA_SIG_set0 hands r and s over to sig, which then frees them; on failure they
    // still belong to this function and are freed by hand. BN_free accepts null, so a single
    // failed conversion is covered.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return std::nullopt;
    }
    // The first call only measures. The DER length varies: a value whose top bit is set gains a
    // zero byte, so the result can reach 72 bytes.
    const int n = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (n <= 0) return std::nullopt;
    std::vector<std::uint8_t> der(static_cast<std::size_t>(n));
    // The encoder moves p past what it writes, so it gets a copy of the start pointer.
    unsigned char* p = der.data();
    if (i2d_ECDSA_SIG(sig.get(), &p) != n) return std::nullopt;
    return der;
}

bool verifica(EVP_PKEY* chiave, std::string_view firmato, const std::vector<std::uint8_t>& firma) {
    ContestoFirma ctx(EVP_MD_CTX_new());
    // EVP_DigestVerify returns 0 for a mismatch and can be negative on other errors, so the result
    // is compared with 1 and not read as a truth value.
    return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, chiave) == 1 &&
           EVP_DigestVerify(ctx.get(), firma.data(), firma.size(),
                            reinterpret_cast<const unsigned char*>(firmato.data()), firmato.size()) == 1;
}

}  // namespace

bool firma_valida(std::string_view token, std::string_view chiavi) {
    const auto primo = token.find('.');
    const auto ultimo = token.rfind('.');
    if (primo == std::string_view::npos || ultimo == primo) return false;
    const auto testa_byte = base64url(token.substr(0, primo));
    auto firma = base64url(token.substr(ultimo + 1));
    if (!testa_byte || !firma) return false;
    const auto testa = leggi_oggetto_stretto(std::string_view(reinterpret_cast<const char*>(testa_byte->data()), testa_byte->size()));
    const auto insieme = leggi_oggetto_stretto(chiavi);
    // A repeated header key is refused, since the reader would keep just the last of two "alg"
    // values.
    if (!testa || !insieme || !testa->doppie.empty()) return false;
    const std::string alg = testo_di(testa->valore, "alg");
    const bool rsa = alg == "RS256";
    if (!rsa && alg != "ES256") return false;
    if (!rsa) {
        // The conversion does not depend on the key, so it is done once, before the loop.
        auto der = der_ecdsa(*firma);
        if (!der) return false;
        firma = std::move(der);
    }
    const auto kid = testa->valore.find("kid");
    const auto elenco = insieme->valore.find("keys");
    if (elenco == insieme->valore.end() || !elenco->is_array()) return false;
    // What is signed is the encoded text before the last dot, "h.c" in "h.c.s", not the decoded
    // bytes.
    const std::string_view firmato = token.substr(0, ultimo);
    for (const auto& jwk : *elenco) {
        if (!jwk.is_object()) continue;
        // With a "kid" in the header, keys that lack one or have another are skipped; without it,
        // no key is skipped on this ground. contains comes first because [] on a const object
        // needs the key to exist.
        if (kid != testa->valore.end() && (!jwk.contains("kid") || jwk["kid"] != *kid)) continue;
        if (jwk.contains("alg") && jwk["alg"] != alg) continue;
        if (jwk.contains("use") && jwk["use"] != "sig") continue;
        // The key type must fit the header's algorithm. A key that cannot be built is passed over
        // and the next one is tried.
        const Chiave chiave = rsa ? (testo_di(jwk, "kty") == "RSA" ? chiave_rsa(jwk) : nullptr)
                                  : (testo_di(jwk, "kty") == "EC" ? chiave_ec(jwk) : nullptr);
        if (chiave && verifica(chiave.get(), firmato, *firma)) return true;
    }
    return false;
}

}  // namespace tessivar::nucleo
