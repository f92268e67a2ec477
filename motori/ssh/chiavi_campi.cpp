/*
 * Converts private keys between the field lists of openssh-key-v1 and OpenSSL key objects,
 * checking them on the way. Raw fields are split by a per-type layout, loaded into an EVP_PKEY and
 * written out again, so differently encoded inputs end up with the same bytes. Keys that already
 * are OpenSSL objects join at the second half of that path, chiave_da_evp. Security keys have no
 * private number to load, so their fields are checked for shape and copied as they are. Field
 * values are handled by position, which ties the layout tables to the functions that index or
 * write them.
 */
#include "motori/ssh/chiavi_campi.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>

#include <array>
#include <span>

namespace tessivar::ssh {

namespace {

// Tells leggi_campi how to take a field off the wire: a string, an mpint, or a single byte without
// a length.
enum class Campo { stringa, mpint, flag };
using enum Campo;

// These layouts fix what v[0], v[1] and so on mean in pubblica_da and the evp_ functions, and the
// campi_ functions write in the same order. A change of order here has to be made in all of them.
constexpr Campo forma_ed25519[] = {stringa, stringa};             // pk, seed || pk
constexpr Campo forma_rsa[] = {mpint, mpint, mpint, mpint, mpint, mpint};  // n e d iqmp p q
constexpr Campo forma_ecdsa[] = {stringa, stringa, mpint};          // curve, Q, d
constexpr Campo forma_dss[] = {mpint, mpint, mpint, mpint, mpint};  // p q g y x
constexpr Campo forma_sk_ecdsa[] = {stringa, stringa, stringa, flag, stringa, stringa};  // curve Q app flags handle reserved
constexpr Campo forma_sk_ed25519[] = {stringa, stringa, flag, stringa, stringa};         // pk app flags handle reserved

constexpr std::string_view sk_ecdsa = "sk-ecdsa-sha2-nistp256@openssh.com";
constexpr std::string_view sk_ed25519 = "sk-ssh-ed25519@openssh.com";

// Pairs the curve name used in SSH type names and key fields with the group name OpenSSL knows it
// by, as "nistp256" with "prime256v1".
struct Curva {
    std::string_view ssh;
    std::string_view openssl;
};
constexpr std::array<Curva, 3> curve = {{{"nistp256", "prime256v1"}, {"nistp384", "secp384r1"}, {"nistp521", "secp521r1"}}};
constexpr std::string_view prefisso_ecdsa = "ecdsa-sha2-";

// Looks up the layout of a type, or nothing when the type is unknown. An ECDSA name must match in
// full: "ecdsa-sha2-nistp256" without its 11-character prefix leaves "nistp256", which is in the
// table, while a longer or shorter ending is refused. The returned span points at the constant
// tables, so it stays valid.
std::optional<std::span<const Campo>> forma(std::string_view tipo) {
    if (tipo == "ssh-ed25519") return forma_ed25519;
    if (tipo == "ssh-rsa") return forma_rsa;
    if (tipo == "ssh-dss") return forma_dss;
    if (tipo == sk_ecdsa) return forma_sk_ecdsa;
    if (tipo == sk_ed25519) return forma_sk_ed25519;
    for (const auto& c : curve)
        if (tipo.starts_with(prefisso_ecdsa) && tipo.substr(prefisso_ecdsa.size()) == c.ssh) return forma_ecdsa;
    return std::nullopt;
}

ErroreChiave rovinata(std::string_view perche) { return {"damaged key: " + std::string(perche)}; }

// BN_clear_free overwrites the number before releasing it, which matters because private exponents
// and primes are held this way.
struct LiberaBn {
    void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
using Bn = std::unique_ptr<BIGNUM, LiberaBn>;

// Reads an unsigned big-endian magnitude; an empty one gives zero. The result is null when
// allocation fails, which callers test before use.
Bn bn_da(Byte grandezza) { return Bn(BN_bin2bn(grandezza.data(), static_cast<int>(grandezza.size()), BN_secure_new())); }

// The inverse of bn_da, without leading zero bytes: 255 gives one byte, 256 gives two, and zero
// gives an empty buffer.
Segreto byte_da(const BIGNUM* n) {
    Segreto b(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, b.data());
    return b;
}

// The public blob of a key, from its fields.
std::vector<std::uint8_t> pubblica_da(std::string_view tipo, const std::vector<Byte>& v) {
    // The blob opens with the type name, followed by the public fields alone. Values are indexed
    // without a bounds check, so `v` must come from a successful leggi_campi for this same type.
    FiloSegreto f;
    f.stringa(tipo);
    if (tipo == "ssh-ed25519") {
        f.stringa(v[0]);
    } else if (tipo == "ssh-rsa") {
        // The private section stores n before e, but the public blob wants e first.
        f.mpint(v[1]);
        f.mpint(v[0]);
    } else if (tipo == "ssh-dss") {
        // Stops after p, q, g and y; the fifth value is the private x.
        for (int i = 0; i < 4; ++i) f.mpint(v[i]);
    } else if (tipo == sk_ecdsa) {
        // Curve, point and application are public; the flags, key handle and reserved field stay
        // in the private part.
        f.stringa(v[0]), f.stringa(v[1]), f.stringa(v[2]);
    } else if (tipo == sk_ed25519) {
        f.stringa(v[0]), f.stringa(v[1]);
    } else {
        f.stringa(v[0]), f.stringa(v[1]);
    }
    return {f.dati().begin(), f.dati().end()};
}

// The curve is named twice, in the type and in the first field, and both must agree:
// "ecdsa-sha2-nistp256" with a "nistp384" field gives nothing. `tipo` has to be at least as long
// as the curve names, since substr throws on a start beyond the end; types accepted by `forma`
// are.
std::optional<std::string_view> curva_openssl(std::string_view tipo, Byte nome_curva) {
    for (const auto& c : curve)
        if (tipo.substr(tipo.size() - c.ssh.size()) == c.ssh && testo_di(nome_curva) == c.ssh) return c.openssl;
    return std::nullopt;
}

struct LiberaBld {
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct LiberaParam {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct LiberaCtx {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, LiberaCtx>;

// Builds a key pair from the collected parameters. The caller keeps ownership of the builder, and
// the new key belongs to the returned Evp. A failed conversion, context or import is reported with
// OpenSSL's own reason.
EsitoChiave<Evp> da_parametri(const char* algoritmo, OSSL_PARAM_BLD* bld) {
    std::unique_ptr<OSSL_PARAM, LiberaParam> parametri(OSSL_PARAM_BLD_to_param(bld));
    Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, algoritmo, nullptr));
    EVP_PKEY* chiave = nullptr;
    if (!parametri || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &chiave, EVP_PKEY_KEYPAIR, parametri.get()) != 1)
        return ErroreChiave{errore_openssl("damaged key")};
    return Evp(chiave);
}

// The stored fields lack two values OpenSSL takes for its CRT arithmetic, d mod (p-1) and d mod
// (q-1), so they are computed here. With p = 11, q = 3 and d = 7 they are 7 mod 10 = 7 and 7 mod 2
// = 1.
EsitoChiave<Evp> evp_rsa(const std::vector<Byte>& v) {
    Bn n = bn_da(v[0]), e = bn_da(v[1]), d = bn_da(v[2]), iqmp = bn_da(v[3]), p = bn_da(v[4]), q = bn_da(v[5]);
    Bn dmp1(BN_secure_new()), dmq1(BN_secure_new()), p1(BN_secure_new()), q1(BN_secure_new());
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bctx(BN_CTX_secure_new(), BN_CTX_free);
    if (!n || !e || !d || !iqmp || !p || !q || !dmp1 || !dmq1 || !p1 || !q1 || !bctx)
        return ErroreChiave{errore_openssl("out of memory")};
    // Checked before the divisions and the later test signature, whose cost grows with the size of
    // the numbers.
    if (BN_num_bits(n.get()) > bit_rsa_massimi) return rovinata("RSA modulus too large");
    // Besides zero, a prime of 1 is refused, because p-1 or q-1 would then be a zero divisor in
    // the reductions.
    if (BN_is_zero(p.get()) || BN_is_zero(q.get()) || !BN_sub(p1.get(), p.get(), BN_value_one()) ||
        !BN_sub(q1.get(), q.get(), BN_value_one()) || BN_is_zero(p1.get()) || BN_is_zero(q1.get()) ||
        !BN_mod(dmp1.get(), d.get(), p1.get(), bctx.get()) || !BN_mod(dmq1.get(), d.get(), q1.get(), bctx.get()))
        return rovinata("RSA primes");
    // The builder refers to the pushed numbers, so their owners stay in this scope until
    // da_parametri has returned.
    std::unique_ptr<OSSL_PARAM_BLD, LiberaBld> bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get()))
        return ErroreChiave{errore_openssl("out of memory")};
    return da_parametri("RSA", bld.get());
}

EsitoChiave<Evp> evp_ecdsa(std::string_view tipo, const std::vector<Byte>& v) {
    // The agreement of type and curve field is settled first, as the group chosen here decides how
    // the point and the private number are understood.
    auto gruppo = curva_openssl(tipo, v[0]);
    if (!gruppo) return rovinata("curve does not match the key type");
    Bn d = bn_da(v[2]);
    std::unique_ptr<OSSL_PARAM_BLD, LiberaBld> bld(OSSL_PARAM_BLD_new());
    if (!d || !bld ||
        !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, std::string(*gruppo).c_str(), 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, v[1].data(), v[1].size()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()))
        return ErroreChiave{errore_openssl("out of memory")};
    return da_parametri("EC", bld.get());
}

EsitoChiave<Evp> evp_dss(const std::vector<Byte>& v) {
    Bn p = bn_da(v[0]), q = bn_da(v[1]), g = bn_da(v[2]), y = bn_da(v[3]), x = bn_da(v[4]);
    std::unique_ptr<OSSL_PARAM_BLD, LiberaBld> bld(OSSL_PARAM_BLD_new());
    if (!p || !q || !g || !y || !x || !bld) return ErroreChiave{errore_openssl("out of memory")};
    // The bound on p applies the RSA limit to DSA as well, ahead of any arithmetic with it.
    if (BN_num_bits(p.get()) > bit_rsa_massimi) return rovinata("DSA modulus too large");
    if (!OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, p.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_Q, q.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, g.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, y.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, x.get()))
        return ErroreChiave{errore_openssl("out of memory")};
    return da_parametri("DSA", bld.get());
}

// The second field holds the seed and then another copy of the public key, so its last 32 bytes
// must equal the first field. The sizes are tested first because subspan(32) needs at least that
// many bytes. OpenSSL receives the seed alone and derives the public half, and that derived half
// is what campi_ed25519 writes out.
EsitoChiave<Evp> evp_ed25519(const std::vector<Byte>& v) {
    if (v[0].size() != 32 || v[1].size() != 64) return rovinata("Ed25519 field lengths");
    if (!uguali(v[1].subspan(32), v[0])) return rovinata("Ed25519 public key does not match its private key");
    EVP_PKEY* chiave = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, v[1].data(), 32);
    if (!chiave) return ErroreChiave{errore_openssl("damaged key")};
    return Evp(chiave);
}

// Whatever is not one of the three named types is treated as ECDSA, so the caller must already
// have ruled out unknown types and security keys.
EsitoChiave<Evp> evp_da_campi(std::string_view tipo, const std::vector<Byte>& v) {
    if (tipo == "ssh-ed25519") return evp_ed25519(v);
    if (tipo == "ssh-rsa") return evp_rsa(v);
    if (tipo == "ssh-dss") return evp_dss(v);
    return evp_ecdsa(tipo, v);
}

EsitoChiave<ChiavePrivata> chiave_sicurezza(std::string_view tipo, Byte campi, const std::vector<Byte>& v,
                                      std::string commento) {
    // The first field differs by type: a curve name for the ECDSA kind, the public key itself for
    // the Ed25519 kind. With no private number in the file, no pair check is possible, and the
    // fields are kept byte for byte.
    if (tipo == sk_ecdsa ? testo_di(v[0]) != "nistp256" : v[0].size() != 32)
        return rovinata("security-key public part");
    return ChiavePrivata{std::string(tipo), pubblica_da(tipo, v), Segreto(campi.data(), campi.size()),
                         std::move(commento)};
}

// EVP_PKEY_get_bn_param allocates the number when given a null pointer, and `dove` takes ownership
// of it. On failure `dove` keeps what it held.
bool prendi_bn(EVP_PKEY* chiave, const char* nome, Bn& dove) {
    BIGNUM* n = nullptr;
    if (EVP_PKEY_get_bn_param(chiave, nome, &n) != 1) return false;
    dove.reset(n);
    return true;
}

EsitoChiave<Segreto> campi_rsa(EVP_PKEY* chiave) {
    Bn n, e, d, p, q, iqmp;
    if (!prendi_bn(chiave, OSSL_PKEY_PARAM_RSA_N, n) || !prendi_bn(chiave, OSSL_PKEY_PARAM_RSA_E, e) ||
        !prendi_bn(chiave, OSSL_PKEY_PARAM_RSA_D, d) || !prendi_bn(chiave, OSSL_PKEY_PARAM_RSA_FACTOR1, p) ||
        !prendi_bn(chiave, OSSL_PKEY_PARAM_RSA_FACTOR2, q) ||
        !prendi_bn(chiave, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp)) {
        // Empties the queue so that the failed lookup does not turn up as the reason in a later
        // message.
        ERR_clear_error();
        return ErroreChiave{"RSA key without its prime factors"};
    }
    // OpenSSL falls back to d when a CRT result fails its check, so a signature alone would not catch bad primes.
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bctx(BN_CTX_secure_new(), BN_CTX_free);
    // Two relations are tested: p times q must be n, and iqmp times q must leave 1 modulo p. For p
    // = 11, q = 3, n = 33 and iqmp = 4 the product is 33, and 12 mod 11 is 1. Swapped primes pass
    // the first test but fail the second unless iqmp fits them.
    Bn prodotto(BN_secure_new()), uno(BN_secure_new());
    if (!bctx || !prodotto || !uno || !BN_mul(prodotto.get(), p.get(), q.get(), bctx.get()) ||
        !BN_mod_mul(uno.get(), iqmp.get(), q.get(), p.get(), bctx.get()))
        return ErroreChiave{errore_openssl("out of memory")};
    if (BN_cmp(prodotto.get(), n.get()) != 0 || !BN_is_one(uno.get()))
        return rovinata("the RSA primes do not match the modulus");
    FiloSegreto f;
    // The type name goes in front for chiave_da_evp, which reads it back and removes it; the other
    // campi_ functions do the same.
    f.stringa("ssh-rsa");
    for (const BIGNUM* x : {n.get(), e.get(), d.get(), iqmp.get(), p.get(), q.get()}) f.mpint(byte_da(x).byte());
    return f.prendi();
}

EsitoChiave<Segreto> campi_ecdsa(EVP_PKEY* chiave) {
    // A group name that does not fit in this buffer makes the call fail, and the key is then
    // refused.
    char gruppo[64] = {};
    if (EVP_PKEY_get_utf8_string_param(chiave, OSSL_PKEY_PARAM_GROUP_NAME, gruppo, sizeof gruppo, nullptr) != 1)
        return ErroreChiave{errore_openssl("EC key without a named curve")};
    const Curva* curva = nullptr;
    for (const auto& c : curve)
        if (c.openssl == gruppo) curva = &c;
    if (!curva) return ErroreChiave{"unsupported curve: " + tipo_da_mostrare(gruppo)};
    // Room for the largest uncompressed point: a format byte and two coordinates of 66 bytes, as
    // 521 bits round up to 66 bytes. That is 133 bytes; a nistp256 point takes 65.
    std::uint8_t punto[1 + 2 * 66];
    std::size_t lunghezza = 0;
    Bn d;
    // The format must be set before the point is read. It makes a key that arrived with a
    // compressed point yield the same public blob as one that did not. The setting stays on the
    // caller's key object.
    if (EVP_PKEY_set_utf8_string_param(chiave, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "uncompressed") != 1 ||
        EVP_PKEY_get_octet_string_param(chiave, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, punto, sizeof punto,
                                        &lunghezza) != 1 ||
        !prendi_bn(chiave, OSSL_PKEY_PARAM_PRIV_KEY, d))
        return ErroreChiave{errore_openssl("damaged EC key")};
    FiloSegreto f;
    f.stringa(std::string(prefisso_ecdsa) + std::string(curva->ssh));
    f.stringa(curva->ssh);
    f.stringa(Byte(punto, lunghezza));
    f.mpint(byte_da(d.get()).byte());
    return f.prendi();
}

EsitoChiave<Segreto> campi_dss(EVP_PKEY* chiave) {
    Bn p, q, g, y, x;
    if (!prendi_bn(chiave, OSSL_PKEY_PARAM_FFC_P, p) || !prendi_bn(chiave, OSSL_PKEY_PARAM_FFC_Q, q) ||
        !prendi_bn(chiave, OSSL_PKEY_PARAM_FFC_G, g) || !prendi_bn(chiave, OSSL_PKEY_PARAM_PUB_KEY, y) ||
        !prendi_bn(chiave, OSSL_PKEY_PARAM_PRIV_KEY, x))
        return ErroreChiave{errore_openssl("damaged DSA key")};
    FiloSegreto f;
    f.stringa("ssh-dss");
    // The private x comes last, as in forma_dss, so the first four values can be copied straight
    // into the public blob.
    for (const BIGNUM* n : {p.get(), q.get(), g.get(), y.get(), x.get()}) f.mpint(byte_da(n).byte());
    return f.prendi();
}

EsitoChiave<Segreto> campi_ed25519(EVP_PKEY* chiave) {
    Segreto privata(64);
    // Both lengths go in as the room available and come back as the bytes written, hence the
    // comparison with 32 afterwards.
    std::size_t lunghezza_privata = 32, lunghezza_pubblica = 32;
    if (EVP_PKEY_get_raw_private_key(chiave, privata.data(), &lunghezza_privata) != 1 ||
        EVP_PKEY_get_raw_public_key(chiave, privata.data() + 32, &lunghezza_pubblica) != 1 ||
        lunghezza_privata != 32 || lunghezza_pubblica != 32)
        return ErroreChiave{errore_openssl("damaged Ed25519 key")};
    FiloSegreto f;
    f.stringa("ssh-ed25519");
    // The buffer holds the seed in bytes 0 to 31 and the public key in bytes 32 to 63. The public
    // half is written first by itself, then the whole buffer, which gives the two fields of
    // forma_ed25519.
    f.stringa(privata.byte().subspan(32));
    f.stringa(privata.byte());
    return f.prendi();
}

// RSA: a signature that verifies (OpenSSL's own pairwise check tests the primes for primality, 300 ms for a
// 3072-bit key); the primes themselves were checked against the modulus above.
bool firma_verificata(EVP_PKEY* chiave) {
    static constexpr std::uint8_t messaggio[] = "tessivar";
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> firma(EVP_MD_CTX_new(), EVP_MD_CTX_free),
        verifica(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // EVP_PKEY_get_size gives the largest signature, 384 bytes for a 3072-bit RSA key.
    // EVP_DigestSign then sets `lunghezza` to the real size, which the verification uses.
    std::vector<std::uint8_t> uscita(static_cast<std::size_t>(EVP_PKEY_get_size(chiave)));
    std::size_t lunghezza = uscita.size();
    return firma && verifica &&
           EVP_DigestSignInit_ex(firma.get(), nullptr, "SHA256", nullptr, nullptr, chiave, nullptr) == 1 &&
           EVP_DigestSign(firma.get(), uscita.data(), &lunghezza, messaggio, sizeof messaggio) == 1 &&
           EVP_DigestVerifyInit_ex(verifica.get(), nullptr, "SHA256", nullptr, nullptr, chiave, nullptr) == 1 &&
           EVP_DigestVerify(verifica.get(), uscita.data(), lunghezza, messaggio, sizeof messaggio) == 1;
}

bool coppia_valida(EVP_PKEY* chiave) {
    switch (EVP_PKEY_get_base_id(chiave)) {
        case EVP_PKEY_ED25519: return true;  // the public half is derived from the seed
        case EVP_PKEY_RSA: return firma_verificata(chiave);
        // EC and DSA keys land here, where OpenSSL compares the public value with the private one.
        // A context that cannot be created counts as a mismatch.
        default: {
            Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, chiave, nullptr));
            return ctx && EVP_PKEY_pairwise_check(ctx.get()) == 1;
        }
    }
}

}  // namespace

bool tipo_noto(std::string_view tipo) { return forma(tipo).has_value(); }

bool tipo_sicurezza(std::string_view tipo) { return tipo == sk_ecdsa || tipo == sk_ed25519; }

// The values are views into the reader's buffer, which must outlive them. The reader is left just
// after the last field, so a caller that wants no surplus bytes has to test for that itself.
std::optional<std::vector<Byte>> leggi_campi(std::string_view tipo, Lettore& lettore) {
    auto campi = forma(tipo);
    if (!campi) return std::nullopt;
    std::vector<Byte> valori;
    for (Campo c : *campi) {
        std::optional<Byte> v = c == stringa ? lettore.stringa() : c == mpint ? lettore.mpint() : lettore.byte(1);
        if (!v) return std::nullopt;
        valori.push_back(*v);
    }
    return valori;
}

EsitoChiave<ChiavePrivata> chiave_da_campi(std::string_view tipo, Byte campi, std::string commento,
                                      std::optional<Byte> dichiarata) {
    if (!tipo_noto(tipo)) return ErroreChiave{"unsupported key type: " + tipo_da_mostrare(tipo)};
    Lettore lettore(campi);
    auto v = leggi_campi(tipo, lettore);
    // Bytes left over after the last field are refused just like missing ones.
    if (!v || !lettore.finito()) return rovinata("private key fields");
    // A placeholder, since a result needs a value or an error from the start; both branches below
    // replace it.
    EsitoChiave<ChiavePrivata> chiave = ErroreChiave{};
    if (tipo_sicurezza(tipo)) {
        chiave = chiave_sicurezza(tipo, campi, *v, std::move(commento));
    } else {
        // The trip through an OpenSSL key and back checks the pair and re-encodes the fields, so
        // the output does not depend on how the input wrote them.
        auto evp = evp_da_campi(tipo, *v);
        if (!evp) return evp.errore();
        chiave = chiave_da_evp(evp->get(), std::move(commento));
    }
    // Compares the blob rebuilt from the key with the one the container states. A failure from the
    // steps above skips this test and keeps its own message.
    if (chiave && dichiarata && !uguali(chiave->pubblica, *dichiarata))
        return ErroreChiave{"damaged key: public key does not match the private key"};
    return chiave;
}

// Borrows the key and does not free it. The fields are extracted first, then the pair is checked,
// and the result is built once both have succeeded.
EsitoChiave<ChiavePrivata> chiave_da_evp(EVP_PKEY* chiave, std::string commento) {
    EsitoChiave<Segreto> campi = ErroreChiave{"unsupported key type"};
    switch (EVP_PKEY_get_base_id(chiave)) {
        case EVP_PKEY_ED25519: campi = campi_ed25519(chiave); break;
        case EVP_PKEY_RSA: campi = campi_rsa(chiave); break;
        case EVP_PKEY_EC: campi = campi_ecdsa(chiave); break;
        case EVP_PKEY_DSA: campi = campi_dss(chiave); break;
        default: break;
    }
    if (!campi) return campi.errore();
    // Keys that did not come through evp_rsa meet the size limit here, before the signature that
    // coppia_valida makes.
    if (EVP_PKEY_get_base_id(chiave) == EVP_PKEY_RSA && EVP_PKEY_get_bits(chiave) > bit_rsa_massimi)
        return rovinata("RSA modulus too large");
    if (!coppia_valida(chiave)) return ErroreChiave{errore_openssl("damaged key: the key pair does not match")};
    const Segreto& tutti = *campi;
    Lettore lettore(tutti.byte());
    // The reader can be dereferenced without a test because the campi_ function above has just
    // written this string.
    std::string tipo(testo_di(*lettore.stringa()));
    // Taken after the type name and before leggi_campi moves on, so it covers exactly the fields
    // that ChiavePrivata::campi stores. The values in `v` point into `tutti`, and both results are
    // copied out before it goes.
    const Byte resto = lettore.resto();
    auto v = leggi_campi(tipo, lettore);
    return ChiavePrivata{tipo, pubblica_da(tipo, *v), Segreto(resto.data(), resto.size()), std::move(commento)};
}

std::string errore_openssl(std::string_view contesto) {
    std::string testo(contesto);
    const unsigned long codice = ERR_peek_last_error();
    // Without a queued error, or with one that has no reason text, the context is returned alone.
    if (const char* motivo = codice ? ERR_reason_error_string(codice) : nullptr) testo += std::string(": ") + motivo;
    ERR_clear_error();
    return testo;
}

std::string tipo_da_mostrare(std::string_view tipo) {
    constexpr std::size_t lunghezza_massima = 64;
    if (tipo.empty() || tipo.size() > lunghezza_massima) return "?";
    for (char c : tipo)
        if (c < 0x20 || c > 0x7e) return "?";
    return std::string(tipo);
}

}  // namespace tessivar::ssh
