#include "motori/ssh/chiavi_pem.hpp"

#include "motori/ssh/chiavi_campi.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <memory>
#include <cstring>

namespace tessivar::ssh {

namespace {

constexpr std::array<std::string_view, 5> etichette = {"PRIVATE KEY", "ENCRYPTED PRIVATE KEY", "RSA PRIVATE KEY",
                                                       "EC PRIVATE KEY", "DSA PRIVATE KEY"};

std::optional<std::string_view> etichetta(std::string_view testo) {
    testo.remove_prefix(inizio_pem.size());
    const auto fine = testo.find("-----\n");
    if (fine == std::string_view::npos) return std::nullopt;
    return testo.substr(0, fine);
}

bool cifrata(std::string_view testo, std::string_view nome) {
    return nome == "ENCRYPTED PRIVATE KEY" || testo.find("\nProc-Type: 4,ENCRYPTED\n") != std::string_view::npos;
}

int dai_passphrase(char* buffer, int dimensione, int, void* dati) {
    const auto* passphrase = static_cast<const Segreto*>(dati);
    if (!passphrase || dimensione < 0 || passphrase->size() > static_cast<std::size_t>(dimensione)) return -1;
    std::memcpy(buffer, passphrase->data(), passphrase->size());
    return static_cast<int>(passphrase->size());
}

template <class T, void (*libera)(T*)>
using Possesso = std::unique_ptr<T, decltype([](T* p) { libera(p); })>;

std::optional<std::uint64_t> intero(const ASN1_INTEGER* v) {
    std::uint64_t n = 0;
    if (!v || ASN1_INTEGER_get_uint64(&n, v) != 1) return std::nullopt;
    return n;
}

std::optional<std::string> costo_pbkdf2(const ASN1_TYPE* parametri) {
    Possesso<PBKDF2PARAM, PBKDF2PARAM_free> p(
        static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), parametri)));
    const auto giri = p ? intero(p->iter) : std::nullopt;
    if (!giri) return "damaged key";
    if (*giri > iterazioni_pbkdf2_massime) return "too many key derivation rounds";
    return std::nullopt;
}

std::optional<std::string> costo_scrypt(const ASN1_TYPE* parametri) {
    Possesso<SCRYPT_PARAMS, SCRYPT_PARAMS_free> p(
        static_cast<SCRYPT_PARAMS*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), parametri)));
    if (!p) return "damaged key";
    const auto n = intero(p->costParameter), r = intero(p->blockSize), q = intero(p->parallelizationParameter);
    if (!n || !r || !q) return "damaged key";
    if (*n > scrypt_n_massimo || *r > scrypt_r_massimo || *q > scrypt_p_massimo || *n * *r * *q > scrypt_lavoro_massimo ||
        128 * *n * *r > scrypt_memoria_massima)
        return "key derivation costs out of range";
    return std::nullopt;
}

// The derivation costs an encrypted PKCS#8 file sets for itself, checked before OpenSSL spends them: nothing when
// they are within bounds (or the file is not such a file: OpenSSL then answers for it).
std::optional<std::string> verifica_costi_pkcs8(std::string_view testo) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(testo.data(), static_cast<int>(testo.size())),
                                                  BIO_free);
    if (!bio) return "out of memory";
    Possesso<X509_SIG, X509_SIG_free> firma(PEM_read_bio_PKCS8(bio.get(), nullptr, nullptr, nullptr));
    if (!firma) return std::nullopt;
    const X509_ALGOR* algoritmo = nullptr;
    X509_SIG_get0(firma.get(), &algoritmo, nullptr);
    const ASN1_OBJECT* oggetto = nullptr;
    const void* valore = nullptr;
    int tipo = 0;
    X509_ALGOR_get0(&oggetto, &tipo, &valore, algoritmo);
    const auto* parametri = tipo == V_ASN1_SEQUENCE ? algoritmo->parameter : nullptr;
    if (OBJ_obj2nid(oggetto) != NID_pbes2) {
        // The PKCS#5 v1 and PKCS#12 schemes: one iteration count.
        Possesso<PBEPARAM, PBEPARAM_free> p(
            static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), parametri)));
        const auto giri = p ? intero(p->iter) : std::nullopt;
        if (!giri) return "damaged key";
        if (*giri > iterazioni_pbkdf2_massime) return "too many key derivation rounds";
        return std::nullopt;
    }
    Possesso<PBE2PARAM, PBE2PARAM_free> pbes2(
        static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), parametri)));
    if (!pbes2 || !pbes2->keyfunc || !pbes2->keyfunc->parameter) return "damaged key";
    switch (OBJ_obj2nid(pbes2->keyfunc->algorithm)) {
    case NID_id_pbkdf2: return costo_pbkdf2(pbes2->keyfunc->parameter);
    case NID_id_scrypt: return costo_scrypt(pbes2->keyfunc->parameter);
    default: return std::nullopt;  // OpenSSL refuses what it does not know
    }
}

}  // namespace

EsitoChiave<ChiavePrivata> leggi_pem(std::string_view testo, const std::optional<Segreto>& passphrase) {
    auto nome = etichetta(testo);
    bool nota = false;
    for (auto e : etichette) nota = nota || (nome && *nome == e);
    if (!nota) return ErroreChiave{"unsupported key format: " + (nome ? tipo_da_mostrare(*nome) : std::string("?"))};
    const bool protetta = cifrata(testo, *nome);
    if (protetta && (!passphrase || passphrase->empty())) return ErroreChiave{std::string(testo_cifrata)};
    if (*nome == "ENCRYPTED PRIVATE KEY")
        if (auto troppo = verifica_costi_pkcs8(testo)) return ErroreChiave{std::move(*troppo)};
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(testo.data(), static_cast<int>(testo.size())),
                                                  BIO_free);
    if (!bio) return ErroreChiave{errore_openssl("out of memory")};
    ERR_clear_error();
    Evp chiave(PEM_read_bio_PrivateKey(bio.get(), nullptr, dai_passphrase,
                                       const_cast<Segreto*>(protetta ? &*passphrase : nullptr)));
    if (!chiave) {
        if (protetta) return errore_openssl(""), ErroreChiave{"wrong passphrase or damaged key"};
        return ErroreChiave{errore_openssl("damaged key")};
    }
    return chiave_da_evp(chiave.get(), {});
}

}  // namespace tessivar::ssh
