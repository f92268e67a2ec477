#include "motori/ssh/ppk.hpp"

#include "motori/ssh/chiavi_campi.hpp"
#include "motori/ssh/chiavi_filo.hpp"

#include <argon2.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

namespace tessivar::ssh {

namespace {

constexpr std::size_t chiave_aes = 32, iv_aes = 16, chiave_mac_v3 = 32, blocco_aes = 16;

ErroreChiave rovinata(std::string_view perche) { return {"damaged key: " + std::string(perche)}; }

// The file's lines, read in order.
class Righe {
public:
    explicit Righe(std::string_view testo) : resto_(testo) {}
    std::optional<std::string_view> riga() {
        if (finite_) return std::nullopt;
        const auto a_capo = resto_.find('\n');
        std::string_view r = resto_.substr(0, a_capo);
        if (a_capo == std::string_view::npos) finite_ = true;
        else resto_.remove_prefix(a_capo + 1);
        return r;
    }
    // The value of the next line when it is "nome: value".
    std::optional<std::string_view> campo(std::string_view nome) {
        auto r = riga();
        if (!r || !r->starts_with(nome) || r->substr(nome.size(), 2) != ": ") return std::nullopt;
        return r->substr(nome.size() + 2);
    }
    std::optional<std::uint32_t> numero(std::string_view nome) {
        auto v = campo(nome);
        std::uint32_t n = 0;
        if (!v || v->empty() || std::from_chars(v->data(), v->data() + v->size(), n) != std::from_chars_result{v->data() + v->size(), {}})
            return std::nullopt;
        return n;
    }
    // `nome: N` followed by N lines of base64.
    std::optional<Segreto> blocco(std::string_view nome) {
        auto quante = numero(nome);
        if (!quante) return std::nullopt;
        FiloSegreto corpo;  // the private lines are secret, and a growing string would leave copies behind
        for (std::uint32_t i = 0; i < *quante; ++i) {
            auto r = riga();
            if (!r) return std::nullopt;
            corpo.byte(byte_di(*r));
        }
        return da_base64(testo_di(corpo.dati()));
    }
    bool finito() const { return finite_; }

private:
    std::string_view resto_;
    bool finite_ = false;
};

struct Ppk {
    int versione = 0;
    std::string_view tipo, cifratura, commento;
    Segreto pubblica, privata, mac;
    argon2_type argon2 = Argon2_id;
    std::uint32_t memoria = 0, passate = 0, corsie = 0;
    Segreto sale;
};

bool leggi_argon2(Righe& righe, Ppk& p) {
    auto tipo = righe.campo("Key-Derivation");
    if (!tipo) return false;
    if (*tipo == "Argon2id") p.argon2 = Argon2_id;
    else if (*tipo == "Argon2i") p.argon2 = Argon2_i;
    else if (*tipo == "Argon2d") p.argon2 = Argon2_d;
    else return false;
    auto memoria = righe.numero("Argon2-Memory"), passate = righe.numero("Argon2-Passes"),
         corsie = righe.numero("Argon2-Parallelism");
    auto sale = righe.campo("Argon2-Salt");
    if (!memoria || !passate || !corsie || !sale) return false;
    auto byte_sale = da_esadecimale(*sale);
    if (!byte_sale) return false;
    p.memoria = *memoria, p.passate = *passate, p.corsie = *corsie, p.sale = std::move(*byte_sale);
    return true;
}

std::optional<Ppk> leggi_file(std::string_view testo) {
    Righe righe(testo);
    Ppk p;
    auto prima = righe.riga();
    if (!prima || !prima->starts_with(inizio_ppk) || prima->size() < inizio_ppk.size() + 3) return std::nullopt;
    const char cifra = (*prima)[inizio_ppk.size()];
    if ((cifra != '2' && cifra != '3') || prima->substr(inizio_ppk.size() + 1, 2) != ": ") return std::nullopt;
    p.versione = cifra - '0';
    p.tipo = prima->substr(inizio_ppk.size() + 3);
    auto cifratura = righe.campo("Encryption"), commento = righe.campo("Comment");
    if (!cifratura || !commento) return std::nullopt;
    p.cifratura = *cifratura, p.commento = *commento;
    auto pubblica = righe.blocco("Public-Lines");
    if (!pubblica) return std::nullopt;
    p.pubblica = std::move(*pubblica);
    if (p.versione == 3 && p.cifratura != "none" && !leggi_argon2(righe, p)) return std::nullopt;
    auto privata = righe.blocco("Private-Lines");
    auto mac = righe.campo("Private-MAC");
    if (!privata || !mac || !righe.finito()) return std::nullopt;
    auto byte_mac = da_esadecimale(*mac);
    if (!byte_mac) return std::nullopt;
    p.privata = std::move(*privata), p.mac = std::move(*byte_mac);
    return p;
}

Segreto sha1(std::initializer_list<Byte> parti) {
    FiloSegreto tutto;
    for (Byte b : parti) tutto.byte(b);
    Segreto uscita(20);
    unsigned int lunghezza = 0;
    EVP_Digest(tutto.dati().data(), tutto.size(), uscita.data(), &lunghezza, EVP_sha1(), nullptr);
    return uscita;
}

// Cipher key, IV and MAC key, one after the other.
EsitoChiave<Segreto> chiavi_file(const Ppk& p, Byte passphrase) {
    if (p.versione == 2) {
        static constexpr std::uint8_t zero[4] = {0, 0, 0, 0}, uno[4] = {0, 0, 0, 1};
        Segreto a = sha1({zero, passphrase}), b = sha1({uno, passphrase});
        Segreto mac = sha1({byte_di("putty-private-key-file-mac-key"), passphrase});
        FiloSegreto tutto;
        tutto.byte(a.byte());
        tutto.byte(b.byte().first(chiave_aes - a.size()));
        tutto.byte(Segreto(iv_aes).byte());
        tutto.byte(mac.byte());
        return tutto.prendi();
    }
    if (p.cifratura == "none") return Segreto(chiave_aes + iv_aes);  // version 3 plain: an empty MAC key
    if (p.memoria == 0 || p.memoria > memoria_argon2_massima_kib || p.passate == 0 ||
        p.passate > passate_argon2_massime || p.corsie == 0 || p.corsie > corsie_argon2_massime ||
        std::uint64_t(p.memoria) * p.passate > lavoro_argon2_massimo_kib)
        return ErroreChiave{"key derivation costs out of range"};
    Segreto uscita(chiave_aes + iv_aes + chiave_mac_v3);
    const int esito = argon2_hash(p.passate, p.memoria, p.corsie, passphrase.data(), passphrase.size(), p.sale.data(),
                                  p.sale.size(), uscita.data(), uscita.size(), nullptr, 0, p.argon2, ARGON2_VERSION_13);
    if (esito != ARGON2_OK) return ErroreChiave{std::string("key derivation failed: ") + argon2_error_message(esito)};
    return uscita;
}

bool mac_giusto(const Ppk& p, Byte chiave_mac, Byte privata) {
    FiloSegreto dati;
    dati.stringa(p.tipo);
    dati.stringa(p.cifratura);
    dati.stringa(p.commento);
    dati.stringa(p.pubblica.byte());
    dati.stringa(privata);
    std::uint8_t calcolato[EVP_MAX_MD_SIZE];
    unsigned int lunghezza = 0;
    static const std::uint8_t vuota = 0;
    if (!HMAC(p.versione == 2 ? EVP_sha1() : EVP_sha256(), chiave_mac.empty() ? &vuota : chiave_mac.data(),
              static_cast<int>(chiave_mac.size()), dati.dati().data(), dati.size(), calcolato, &lunghezza))
        return false;
    return lunghezza == p.mac.size() && sodium_memcmp(calcolato, p.mac.data(), lunghezza) == 0;
}

EsitoChiave<Segreto> decifra_cbc(Byte chiave, Byte iv, Byte cifrato) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    Segreto chiaro(cifrato.size() + blocco_aes);
    int scritti = 0, finali = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, chiave.data(), iv.data()) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_DecryptUpdate(ctx.get(), chiaro.data(), &scritti, cifrato.data(), static_cast<int>(cifrato.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), chiaro.data() + scritti, &finali) != 1)
        return ErroreChiave{errore_openssl("cipher")};
    return Segreto(chiaro.data(), static_cast<std::size_t>(scritti + finali));
}

// PuTTY keeps an Ed25519 private key as the integer whose little-endian bytes are the seed.
std::optional<Segreto> seme_ed25519(Byte intero) {
    if (intero.size() > 32) return std::nullopt;
    Segreto seme(32);
    for (std::size_t i = 0; i < intero.size(); ++i) seme.data()[i] = intero[intero.size() - 1 - i];
    return seme;
}

// The OpenSSH private fields of the key from PuTTY's public and private blobs.
std::optional<Segreto> campi_openssh(std::string_view tipo, Byte pubblica, Byte privata) {
    Lettore pub(pubblica), priv(privata);
    auto nome = pub.stringa();
    if (!nome || testo_di(*nome) != tipo) return std::nullopt;
    FiloSegreto f;
    if (tipo == "ssh-rsa") {
        auto e = pub.mpint(), n = pub.mpint(), d = priv.mpint(), p = priv.mpint(), q = priv.mpint(), iqmp = priv.mpint();
        if (!e || !n || !d || !p || !q || !iqmp) return std::nullopt;
        for (Byte x : {*n, *e, *d, *iqmp, *p, *q}) f.mpint(x);
    } else if (tipo == "ssh-dss") {
        auto p = pub.mpint(), q = pub.mpint(), g = pub.mpint(), y = pub.mpint(), x = priv.mpint();
        if (!p || !q || !g || !y || !x) return std::nullopt;
        for (Byte v : {*p, *q, *g, *y, *x}) f.mpint(v);
    } else if (tipo == "ssh-ed25519") {
        auto pk = pub.stringa(), k = priv.mpint();
        if (!pk || !k) return std::nullopt;
        auto seme = seme_ed25519(*k);
        if (!seme) return std::nullopt;
        f.stringa(*pk);
        f.u32(static_cast<std::uint32_t>(seme->size() + pk->size()));
        f.byte(seme->byte());
        f.byte(*pk);
    } else if (tipo.starts_with("ecdsa-sha2-")) {
        auto curva = pub.stringa(), q = pub.stringa(), d = priv.mpint();
        if (!curva || !q || !d) return std::nullopt;
        f.stringa(*curva), f.stringa(*q), f.mpint(*d);
    } else {
        return std::nullopt;
    }
    if (!pub.finito()) return std::nullopt;
    return f.prendi();
}

}  // namespace

EsitoChiave<ChiavePrivata> leggi_ppk(std::string_view testo, const std::optional<Segreto>& passphrase) {
    auto p = leggi_file(testo);
    if (!p) return rovinata("not a PuTTY key file of version 2 or 3");
    const bool cifrata = p->cifratura != "none";
    if (cifrata && p->cifratura != "aes256-cbc") return ErroreChiave{"unsupported cipher: " + tipo_da_mostrare(p->cifratura)};
    if (cifrata && (!passphrase || passphrase->empty())) return ErroreChiave{std::string(testo_cifrata)};
    if (cifrata && p->privata.size() % blocco_aes) return rovinata("length of the private part");
    auto chiavi = chiavi_file(*p, cifrata ? passphrase->byte() : Byte{});
    if (!chiavi) return chiavi.errore();
    const Byte tutte = chiavi->byte();
    Segreto privata;
    if (cifrata) {
        auto chiara = decifra_cbc(tutte.first(chiave_aes), tutte.subspan(chiave_aes, iv_aes), p->privata.byte());
        if (!chiara) return chiara.errore();
        privata = *std::move(chiara);
    } else {
        privata = std::move(p->privata);
    }
    if (!mac_giusto(*p, tutte.subspan(chiave_aes + iv_aes), privata.byte()))
        return cifrata ? ErroreChiave{"wrong passphrase or damaged key"} : rovinata("the MAC does not match");
    if (!tipo_noto(p->tipo) || tipo_sicurezza(p->tipo)) return ErroreChiave{"unsupported key type: " + tipo_da_mostrare(p->tipo)};
    auto campi = campi_openssh(p->tipo, p->pubblica.byte(), privata.byte());
    if (!campi) return rovinata("key fields");
    return chiave_da_campi(p->tipo, campi->byte(), std::string(p->commento), p->pubblica.byte());
}

}  // namespace tessivar::ssh
