#include "motori/ssh/openssh_chiave.hpp"

#include "motori/ssh/chiavi_campi.hpp"
#include "motori/ssh/chiavi_filo.hpp"

#include <botan/pwdhash.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <exception>

namespace tessivar::ssh {

namespace {

constexpr std::string_view magia{"openssh-key-v1\0", 15};
constexpr std::size_t blocco_in_chiaro = 8;

struct Cifrario {
    std::string_view nome;
    const char* openssl;
    std::size_t chiave, iv, blocco, etichetta;
};
constexpr std::array<Cifrario, 8> cifrari = {{
    {"aes128-ctr", "AES-128-CTR", 16, 16, 16, 0},
    {"aes192-ctr", "AES-192-CTR", 24, 16, 16, 0},
    {"aes256-ctr", "AES-256-CTR", 32, 16, 16, 0},
    {"aes128-cbc", "AES-128-CBC", 16, 16, 16, 0},
    {"aes192-cbc", "AES-192-CBC", 24, 16, 16, 0},
    {"aes256-cbc", "AES-256-CBC", 32, 16, 16, 0},
    {"aes128-gcm@openssh.com", "AES-128-GCM", 16, 12, 16, 16},
    {"aes256-gcm@openssh.com", "AES-256-GCM", 32, 12, 16, 16},
}};

ErroreChiave rovinata(std::string_view perche) { return {"damaged key: " + std::string(perche)}; }
ErroreChiave passphrase_sbagliata() { return {"wrong passphrase or damaged key"}; }

// The armour's body, decoded.
std::optional<Segreto> togli_armatura(std::string_view testo) {
    // The armour lines stand on lines of their own, so they can never overlap.
    if (testo.size() < inizio_openssh.size() + fine_openssh.size() + 2 || !testo.starts_with(inizio_openssh) ||
        testo[inizio_openssh.size()] != '\n' || !testo.ends_with(fine_openssh) ||
        testo[testo.size() - fine_openssh.size() - 1] != '\n')
        return std::nullopt;
    testo.remove_prefix(inizio_openssh.size() + 1);
    testo.remove_suffix(fine_openssh.size() + 1);
    std::string corpo;
    corpo.reserve(testo.size());
    for (char c : testo)
        if (c != '\n') corpo.push_back(c);
    auto dati = da_base64(corpo);
    cancella(corpo);
    return dati;
}

struct Contenitore {
    std::string_view cifrario, kdf;
    Byte opzioni_kdf, pubblica, privata, etichetta;
};

std::optional<Contenitore> leggi_contenitore(Byte dati, const Cifrario*& cifrario) {
    if (dati.size() < magia.size() || testo_di(dati.first(magia.size())) != magia) return std::nullopt;
    Lettore l(dati.subspan(magia.size()));
    auto nome_cifrario = l.stringa(), kdf = l.stringa(), opzioni = l.stringa();
    auto quante = l.u32();
    if (!nome_cifrario || !kdf || !opzioni || !quante || *quante != 1) return std::nullopt;
    auto pubblica = l.stringa(), privata = l.stringa();
    if (!pubblica || !privata) return std::nullopt;
    Contenitore c{testo_di(*nome_cifrario), testo_di(*kdf), *opzioni, *pubblica, *privata, {}};
    cifrario = nullptr;
    for (const auto& x : cifrari)
        if (x.nome == c.cifrario) cifrario = &x;
    if (cifrario && cifrario->etichetta) {
        auto etichetta = l.byte(cifrario->etichetta);
        if (!etichetta) return std::nullopt;
        c.etichetta = *etichetta;
    }
    if (!l.finito()) return std::nullopt;
    return c;
}

EsitoChiave<Segreto> deriva_bcrypt(Byte opzioni, const Segreto& passphrase, std::size_t quanti) {
    Lettore l(opzioni);
    auto sale = l.stringa();
    auto giri = l.u32();
    if (!sale || !giri || !l.finito() || sale->empty() || *giri == 0) return rovinata("key derivation options");
    if (*giri > giri_bcrypt_massimi) return ErroreChiave{"too many key derivation rounds"};
    Segreto chiave(quanti);
    try {
        auto famiglia = Botan::PasswordHashFamily::create_or_throw("Bcrypt-PBKDF");
        famiglia->from_params(*giri)->derive_key(chiave.data(), chiave.size(),
                                                  reinterpret_cast<const char*>(passphrase.data()), passphrase.size(),
                                                  sale->data(), sale->size());
    } catch (const std::exception& e) {
        return ErroreChiave{std::string("key derivation failed: ") + e.what()};
    }
    return chiave;
}

struct LiberaCifra {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct LiberaAlgoritmo {
    void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};

EsitoChiave<Segreto> decifra(const Cifrario& cifrario, const Segreto& chiave_iv, Byte cifrato, Byte etichetta) {
    std::unique_ptr<EVP_CIPHER, LiberaAlgoritmo> algoritmo(EVP_CIPHER_fetch(nullptr, cifrario.openssl, nullptr));
    std::unique_ptr<EVP_CIPHER_CTX, LiberaCifra> ctx(EVP_CIPHER_CTX_new());
    const std::uint8_t* chiave = chiave_iv.data();
    const std::uint8_t* iv = chiave + cifrario.chiave;
    if (!algoritmo || !ctx || EVP_DecryptInit_ex2(ctx.get(), algoritmo.get(), chiave, iv, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        return ErroreChiave{errore_openssl("cipher")};
    Segreto chiaro(cifrato.size() + cifrario.blocco);
    int scritti = 0, finali = 0;
    if (!etichetta.empty() &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(etichetta.size()),
                            const_cast<std::uint8_t*>(etichetta.data())) != 1)
        return ErroreChiave{errore_openssl("cipher")};
    if (EVP_DecryptUpdate(ctx.get(), chiaro.data(), &scritti, cifrato.data(), static_cast<int>(cifrato.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), chiaro.data() + scritti, &finali) != 1) {
        errore_openssl("");
        return passphrase_sbagliata();
    }
    return Segreto(chiaro.data(), static_cast<std::size_t>(scritti + finali));
}

EsitoChiave<Segreto> sezione_in_chiaro(const Contenitore& c, const Cifrario* cifrario,
                                 const std::optional<Segreto>& passphrase) {
    if (c.cifrario == "none") {
        if (c.kdf != "none" || !c.opzioni_kdf.empty()) return rovinata("key derivation without a cipher");
        return Segreto(c.privata.data(), c.privata.size());
    }
    if (!cifrario) return ErroreChiave{"unsupported cipher: " + tipo_da_mostrare(c.cifrario)};
    if (c.kdf != "bcrypt") return ErroreChiave{"unsupported key derivation: " + tipo_da_mostrare(c.kdf)};
    if (!passphrase || passphrase->empty()) return ErroreChiave{std::string(testo_cifrata)};
    if (c.privata.size() % cifrario->blocco) return rovinata("length of the private section");
    auto chiave_iv = deriva_bcrypt(c.opzioni_kdf, *passphrase, cifrario->chiave + cifrario->iv);
    if (!chiave_iv) return chiave_iv.errore();
    return decifra(*cifrario, *chiave_iv, c.privata, c.etichetta);
}

EsitoChiave<ChiavePrivata> leggi_sezione(Byte sezione, std::size_t blocco, Byte pubblica, bool cifrata) {
    Lettore l(sezione);
    auto controllo1 = l.u32(), controllo2 = l.u32();
    if (!controllo1 || !controllo2 || *controllo1 != *controllo2)
        return cifrata ? passphrase_sbagliata() : rovinata("check numbers differ");
    auto tipo = l.stringa();
    if (!tipo) return rovinata("private section");
    const Byte prima = l.resto();
    if (!tipo_noto(testo_di(*tipo))) return ErroreChiave{"unsupported key type: " + tipo_da_mostrare(testo_di(*tipo))};
    if (!leggi_campi(testo_di(*tipo), l)) return rovinata("private section");
    const Byte campi = prima.first(prima.size() - l.resto().size());
    auto commento = l.stringa();
    if (!commento) return rovinata("private section");
    const Byte riempimento = l.resto();
    if (riempimento.size() >= blocco || sezione.size() % blocco) return rovinata("padding");
    for (std::size_t i = 0; i < riempimento.size(); ++i)
        if (riempimento[i] != i + 1) return rovinata("padding");
    return chiave_da_campi(testo_di(*tipo), campi, std::string(testo_di(*commento)), pubblica);
}

}  // namespace

EsitoChiave<ChiavePrivata> leggi_openssh(std::string_view testo, const std::optional<Segreto>& passphrase) {
    auto dati = togli_armatura(testo);
    if (!dati) return rovinata("OpenSSH armour");
    const Cifrario* cifrario = nullptr;
    auto contenitore = leggi_contenitore(dati->byte(), cifrario);
    if (!contenitore) return rovinata("not a single-key OpenSSH key");
    auto sezione = sezione_in_chiaro(*contenitore, cifrario, passphrase);
    if (!sezione) return sezione.errore();
    const std::size_t blocco = cifrario ? cifrario->blocco : blocco_in_chiaro;
    return leggi_sezione(sezione->byte(), blocco, contenitore->pubblica, cifrario != nullptr);
}

Segreto scrivi_openssh(const ChiavePrivata& chiave) {
    FiloSegreto sezione;
    const std::uint32_t controllo = randombytes_random();
    sezione.u32(controllo);
    sezione.u32(controllo);
    sezione.stringa(chiave.tipo);
    sezione.byte(chiave.campi.byte());
    sezione.stringa(chiave.commento);
    for (std::uint8_t i = 1; sezione.size() % blocco_in_chiaro; ++i) sezione.u8(i);

    FiloSegreto tutto;
    tutto.byte(byte_di(magia));
    tutto.stringa("none");
    tutto.stringa("none");
    tutto.stringa("");
    tutto.u32(1);
    tutto.stringa(chiave.pubblica);
    tutto.stringa(sezione.dati());

    Segreto corpo(sodium_base64_encoded_len(tutto.size(), sodium_base64_VARIANT_ORIGINAL));
    sodium_bin2base64(reinterpret_cast<char*>(corpo.data()), corpo.size(), tutto.dati().data(), tutto.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    const std::string_view base = corpo.testo().substr(0, corpo.size() - 1);  // without the final NUL

    FiloSegreto testo;
    testo.byte(byte_di(inizio_openssh));
    testo.u8('\n');
    for (std::size_t i = 0; i < base.size(); i += colonne_openssh) {
        testo.byte(byte_di(base.substr(i, colonne_openssh)));
        testo.u8('\n');
    }
    testo.byte(byte_di(fine_openssh));
    testo.u8('\n');
    return testo.prendi();
}

}  // namespace tessivar::ssh
