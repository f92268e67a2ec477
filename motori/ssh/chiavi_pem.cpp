#include "motori/ssh/chiavi_pem.hpp"

#include "motori/ssh/chiavi_campi.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <array>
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

}  // namespace

EsitoChiave<ChiavePrivata> leggi_pem(std::string_view testo, const std::optional<Segreto>& passphrase) {
    auto nome = etichetta(testo);
    bool nota = false;
    for (auto e : etichette) nota = nota || (nome && *nome == e);
    if (!nota) return ErroreChiave{"unsupported key format: " + (nome ? tipo_da_mostrare(*nome) : std::string("?"))};
    const bool protetta = cifrata(testo, *nome);
    if (protetta && (!passphrase || passphrase->empty())) return ErroreChiave{std::string(testo_cifrata)};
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
