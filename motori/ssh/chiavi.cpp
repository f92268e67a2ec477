/*
 * Turns pasted key text, or a 32-byte seed, into the OpenSSH private text, public line and
 * fingerprint handed to the user. An import cleans the text, picks a reader by how it begins,
 * refuses security keys and then encodes the result. A generated key skips the readers but goes
 * through chiave_da_campi, so it leaves in the same canonical form. The first error met ends the
 * chain and is passed on unchanged.
 */
#include "motori/ssh/chiavi.hpp"

#include "motori/ssh/chiavi_campi.hpp"
#include "motori/ssh/chiavi_filo.hpp"
#include "motori/ssh/chiavi_pem.hpp"
#include "motori/ssh/openssh_chiave.hpp"
#include "motori/ssh/ppk.hpp"

#include <sodium.h>

namespace tessivar::ssh {

namespace {

bool spazio(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The pasted text without white space around it and with CRLF turned into LF, in a wiping buffer.
Segreto normalizza(std::string_view testo) {
    while (!testo.empty() && spazio(testo.front())) testo.remove_prefix(1);
    while (!testo.empty() && spazio(testo.back())) testo.remove_suffix(1);
    FiloSegreto uscita;
    // A CR is dropped just when an LF follows: "a\r\nb" becomes "a\nb", while a lone CR stays as
    // it was.
    for (std::size_t i = 0; i < testo.size(); ++i)
        if (!(testo[i] == '\r' && i + 1 < testo.size() && testo[i + 1] == '\n')) uscita.u8(static_cast<std::uint8_t>(testo[i]));
    return uscita.prendi();
}

}  // namespace

EsitoChiave<ChiavePrivata> decodifica_chiave(std::string_view testo, const std::optional<Segreto>& passphrase) {
    // `t` is a view into `pulito`, which therefore has to live until the chosen reader returns.
    const Segreto pulito = normalizza(testo);
    const std::string_view t = pulito.testo();
    if (t.starts_with(inizio_openssh)) return leggi_openssh(t, passphrase);
    if (t.starts_with(inizio_ppk)) return leggi_ppk(t, passphrase);
    if (t.starts_with(inizio_pem)) return leggi_pem(t, passphrase);
    return ErroreChiave{"unknown key format"};
}

EsitoChiave<ChiavePrivata> rifiuta_fido2(ChiavePrivata chiave) {
    if (tipo_sicurezza(chiave.tipo)) return ErroreChiave{std::string(testo_fido2)};
    return chiave;
}

EsitoChiave<InfoChiave> info_chiave(ChiavePrivata chiave) {
    // sodium_init answers 1 when the library is already initialised, so a negative value alone
    // means failure.
    if (sodium_init() < 0) return ErroreChiave{"the random source is not available"};  // for the check numbers
    InfoChiave info;
    {
        const Segreto testo = scrivi_openssh(chiave);
        info.testo_privato.assign(testo.testo());
    }
    info.riga_pubblica = riga_pubblica(chiave.tipo, chiave.pubblica, chiave.commento);
    info.impronta = impronta_sha256(chiave.pubblica);
    return info;
}

EsitoChiave<InfoChiave> importa_chiave(std::string_view testo, const std::optional<Segreto>& passphrase) {
    auto chiave = decodifica_chiave(testo, passphrase);
    if (!chiave) return chiave.errore();
    auto accettata = rifiuta_fido2(*std::move(chiave));
    if (!accettata) return accettata.errore();
    return info_chiave(*std::move(accettata));
}

EsitoChiave<InfoChiave> genera_chiave(std::span<const std::uint8_t> seme, std::string_view commento) {
    // crypto_sign_seed_keypair takes a bare pointer and reads 32 bytes from it, so the length has
    // to be checked first.
    if (seme.size() != crypto_sign_SEEDBYTES) return ErroreChiave{"an Ed25519 seed is 32 bytes"};
    std::uint8_t pubblica[crypto_sign_PUBLICKEYBYTES];
    Segreto privata(crypto_sign_SECRETKEYBYTES);  // seed || public key
    if (crypto_sign_seed_keypair(pubblica, privata.data(), seme.data()) != 0)
        return ErroreChiave{"Ed25519 key generation failed"};
    // Same field order as forma_ed25519: the public key, then the 64 bytes of seed and public key.
    // No container states a public blob here, hence the nullopt.
    FiloSegreto campi;
    campi.stringa(Byte(pubblica));
    campi.stringa(privata.byte());
    auto chiave = chiave_da_campi("ssh-ed25519", campi.dati(), std::string(commento), std::nullopt);
    if (!chiave) return chiave.errore();
    return info_chiave(*std::move(chiave));
}

std::string riga_pubblica(std::string_view tipo, std::span<const std::uint8_t> pubblica, std::string_view commento) {
    std::string riga(tipo);
    riga += ' ';
    riga += base64(pubblica);
    // An empty comment adds no separator, so the line then ends with the base64 text.
    if (!commento.empty()) {
        riga += ' ';
        riga += commento;
    }
    return riga;
}

std::string impronta_sha256(std::span<const std::uint8_t> pubblica) {
    std::uint8_t digest[crypto_hash_sha256_BYTES];
    // The digest covers the raw blob, not its base64 text. Its 32 bytes give 43 characters once
    // the padding is left off.
    crypto_hash_sha256(digest, pubblica.data(), pubblica.size());
    return "SHA256:" + base64(digest, false);
}

}  // namespace tessivar::ssh
