/*
 * Turns key material from outside into the forms libssh takes: a certificate file next to a
 * private key, an external signer's P-256 public key, and that signer's DER signatures. The three
 * public functions are independent of one another and keep no state between calls. Certificate
 * text passes through a bounded read, a field split and a check of the type name before libssh
 * decodes it, while key and signature bytes are checked here first and then rewritten in SSH wire
 * form. Unusable certificates and signatures yield nothing, but a rejected public key yields an
 * error with a text.
 */
#include "motori/ssh/chiave_chip.hpp"

#include "motori/ssh/chiavi_filo.hpp"
#include "motori/runtime/utf8.hpp"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <memory>

namespace tessivar::ssh {

namespace {

using interno::ChiaveLib;

// The total length less the 26 header bytes leaves 65 for the point: one form byte and two 32-byte
// coordinates.
constexpr std::size_t lunghezza_spki = 91;
constexpr std::array<std::uint8_t, 26> intestazione_p256 = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48,
                                                             0xCE, 0x3D, 0x02, 0x01, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                                             0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
constexpr std::uint8_t punto_non_compresso = 0x04;
constexpr std::size_t certificato_massimo = 64 * 1024;  // far beyond any real certificate line

bool e_certificato(ssh_keytypes_e tipo) {
    return tipo == SSH_KEYTYPE_RSA_CERT01 || tipo == SSH_KEYTYPE_DSS_CERT01 || tipo == SSH_KEYTYPE_ECDSA_P256_CERT01 ||
           tipo == SSH_KEYTYPE_ECDSA_P384_CERT01 || tipo == SSH_KEYTYPE_ECDSA_P521_CERT01 ||
           tipo == SSH_KEYTYPE_ED25519_CERT01 || tipo == SSH_KEYTYPE_SK_ECDSA_CERT01 ||
           tipo == SSH_KEYTYPE_SK_ED25519_CERT01;
}

// The whole file, or nothing once it exceeds the limit: 65,536 bytes still pass, 65,537 do not. An
// empty file gives an empty string, which the field split then rejects.
std::optional<std::string> leggi_testo(const std::filesystem::path& file) {
    std::ifstream f(file, std::ios::binary);
    if (!f) return std::nullopt;
    std::string testo;
    char blocco[4096];
    // The last, partial block makes `read` fail although it delivered bytes, so `gcount` has to be
    // tested too or the end of the file would be lost.
    while (f.read(blocco, sizeof blocco) || f.gcount() > 0) {
        testo.append(blocco, static_cast<std::size_t>(f.gcount()));
        if (testo.size() > certificato_massimo) return std::nullopt;
    }
    if (f.bad() || !runtime::utf8_valido(testo)) return std::nullopt;
    return testo;
}

bool spazio(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// "type base64[ comment]": the type and the base64 field.
std::optional<std::pair<std::string, std::string>> campi_riga(std::string_view riga) {
    while (!riga.empty() && spazio(riga.front())) riga.remove_prefix(1);
    while (!riga.empty() && spazio(riga.back())) riga.remove_suffix(1);
    // Newlines count as separators, so whatever follows the second field, a comment or further
    // lines, is ignored. With a type alone, all the iterators reach the end and the base64 field
    // is found empty.
    const auto fine_tipo = std::find_if(riga.begin(), riga.end(), spazio);
    auto inizio_b64 = std::find_if_not(fine_tipo, riga.end(), spazio);
    const auto fine_b64 = std::find_if(inizio_b64, riga.end(), spazio);
    if (fine_tipo == riga.begin() || inizio_b64 == fine_b64) return std::nullopt;
    return std::pair{std::string(riga.begin(), fine_tipo), std::string(inizio_b64, fine_b64)};
}

// What OpenSSL says of a point that is not in uncompressed form.
std::string errore_punto(std::span<const std::uint8_t> punto) {
    // `ERR_get_error` returns the oldest queued error, so leftovers from earlier calls on this
    // thread must go first or they would be reported as the reason.
    ERR_clear_error();
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> gruppo(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1),
                                                                EC_GROUP_free);
    std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> p(gruppo ? EC_POINT_new(gruppo.get()) : nullptr, EC_POINT_free);
    // A hybrid point (form byte 0x06 or 0x07) can decode successfully; the queue then stays empty
    // and the fixed text below is used.
    if (p) EC_POINT_oct2point(gruppo.get(), p.get(), punto.data(), punto.size(), nullptr);
    const unsigned long codice = ERR_get_error();
    ERR_clear_error();
    const char* motivo = codice ? ERR_reason_error_string(codice) : nullptr;
    return motivo ? motivo : "point is not in uncompressed form";
}

// A DER length at `pos` of `d`: the short form, or 0x81 and one byte.
std::optional<std::size_t> lunghezza_der(std::span<const std::uint8_t> d, std::size_t& pos) {
    if (pos >= d.size()) return std::nullopt;
    const std::uint8_t primo = d[pos++];
    if (primo < 0x80) return primo;
    if (primo != 0x81 || pos >= d.size()) return std::nullopt;
    return d[pos++];
}

// An INTEGER of `contenuto` at `pos`, non-empty and within the content.
std::optional<std::span<const std::uint8_t>> intero_der(std::span<const std::uint8_t> contenuto, std::size_t& pos) {
    // The subtraction is unsigned and relies on `pos` never passing the end, which holds because
    // it advances only over bytes already checked.
    if (contenuto.size() - pos < 2 || contenuto[pos] != 0x02) return std::nullopt;
    ++pos;
    const auto n = lunghezza_der(contenuto, pos);
    if (!n || *n == 0 || contenuto.size() - pos < *n) return std::nullopt;
    // A view into the caller's bytes, not a copy; a leading zero octet that DER adds to keep the
    // number positive is still in it.
    auto valore = contenuto.subspan(pos, *n);
    pos += *n;
    return valore;
}

}  // namespace

std::optional<ChiaveLib> certificato_accanto(const std::filesystem::path& percorso) {
    if (!percorso.has_filename()) return std::nullopt;
    // For "/k/id" the file looked for is "/k/id-cert.pub": the suffix follows the full file name,
    // extension included.
    const auto nome = runtime::utf8_sostituito(percorso.filename().native()) + "-cert.pub";
    const auto testo = leggi_testo(percorso.parent_path() / nome);
    if (!testo) return std::nullopt;
    const auto campi = campi_riga(*testo);
    if (!campi) return std::nullopt;
    const auto tipo = ssh_key_type_from_name(campi->first.c_str());
    // A plain key's type name stops here, before libssh is asked to decode anything as a
    // certificate.
    if (!e_certificato(tipo)) return std::nullopt;
    ssh_key chiave = nullptr;
    if (ssh_pki_import_cert_base64(campi->second.c_str(), tipo, &chiave) != SSH_OK || !chiave) return std::nullopt;
    // Takes ownership before the type comparison, so that a mismatch also frees the key.
    ChiaveLib tenuta(chiave);
    // The blob names its own type: a plain public key under a certificate's name is no certificate.
    if (ssh_key_type(chiave) != tipo) return std::nullopt;
    return tenuta;
}

Esito<ChiaveChip> chiave_chip(std::span<const std::uint8_t> spki) {
    // The length is tested first because `std::equal` reads 26 bytes of `spki` unconditionally; it
    // also guarantees that `punto[0]` exists.
    if (spki.size() != lunghezza_spki || !std::equal(intestazione_p256.begin(), intestazione_p256.end(), spki.begin()))
        return ErroreSsh::chiave(std::string(testo_non_p256));
    const auto punto = spki.subspan(intestazione_p256.size());
    if (punto[0] != punto_non_compresso) return ErroreSsh::chiave(errore_punto(punto));
    // Three length-prefixed strings: (4 + 19) + (4 + 8) + (4 + 65) = 104 bytes.
    FiloSegreto filo;
    filo.stringa("ecdsa-sha2-nistp256");
    filo.stringa("nistp256");
    filo.stringa(punto);
    ChiaveChip chip;
    chip.blob.assign(filo.dati().begin(), filo.dati().end());
    ssh_key chiave = nullptr;
    // The key is imported from the very blob that is returned, so the two cannot describe
    // different keys.
    if (ssh_pki_import_pubkey_base64(base64(chip.blob).c_str(), SSH_KEYTYPE_ECDSA_P256, &chiave) != SSH_OK || !chiave)
        return ErroreSsh::chiave("chiave pubblica del chip non utilizzabile");
    chip.chiave.reset(chiave);
    return chip;
}

std::optional<std::vector<std::uint8_t>> firma_der_in_ssh(std::span<const std::uint8_t> der) {
    if (der.size() < 2 || der[0] != 0x30) return std::nullopt;
    std::size_t pos = 1;
    const auto l = lunghezza_der(der, pos);
    if (!l || *l == 0 || der.size() - pos < *l) return std::nullopt;
    const auto contenuto = der.subspan(pos, *l);
    // Offsets from here on count within the SEQUENCE's content, so neither INTEGER can run past
    // its end. With two 32-byte values the content is 2 × (2 + 32) = 68 bytes, and `dentro` goes
    // 0, 34, 68.
    std::size_t dentro = 0;
    const auto r = intero_der(contenuto, dentro);
    if (!r || dentro >= contenuto.size()) return std::nullopt;
    const auto s = intero_der(contenuto, dentro);
    // Anything left after the second INTEGER makes the signature invalid.
    if (!s || dentro != contenuto.size()) return std::nullopt;
    FiloSegreto corpo;
    corpo.mpint(*r);
    corpo.mpint(*s);
    return std::vector<std::uint8_t>(corpo.dati().begin(), corpo.dati().end());
}

}  // namespace tessivar::ssh
