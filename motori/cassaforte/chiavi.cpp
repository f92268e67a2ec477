/*
 * Creates and opens vaults whose random master key is stored only in sealed form. Creation seals
 * the master twice, under a key made from the password with Argon2id and under a random recovery
 * key that the user receives as a code. Unlocking checks the envelopes, rebuilds one of those two
 * keys and passes it to apri_busta, which recovers the master and derives the working keys again
 * through HKDF. Associated data tie each envelope to its vault, so sealing and opening must build
 * them identically. Bad input comes back as an error, while a failure to start libsodium or to run
 * HKDF ends the process.
 */
#include "motori/cassaforte/chiavi.hpp"

#include "motori/cassaforte/etichette.hpp"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace tessivar::cassaforte {
namespace {

// controlla_buste accepts this number alone, and it is also sealed into the password envelope's
// associated data. Changing it makes existing envelopes unusable on both counts.
constexpr std::uint32_t formato_buste = 1;

// For failures that leave no usable key and that the callers' return types cannot report.
[[noreturn]] void ferma(const char* perche) {
    std::fputs(perche, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

void prepara_sodium() {
    // The static runs sodium_init once, even with several threads arriving together. A result of 1
    // means it was already initialised, so only negative values are failures.
    static const bool pronto = sodium_init() >= 0;
    if (!pronto) ferma("libsodium non si inizializza");
}

void aggiungi_u32(Byte& uscita, std::uint32_t numero) {
    // Most significant byte first: 65536 becomes 00 01 00 00.
    for (int s = 24; s >= 0; s -= 8) uscita.push_back(static_cast<std::uint8_t>(numero >> s));
}

Byte u32_be(std::uint32_t numero) {
    Byte uscita;
    aggiungi_u32(uscita, numero);
    return uscita;
}

// One HKDF step through OpenSSL's EVP_KDF; false when OpenSSL refuses.
bool hkdf(int modo, ByteLetti chiave, ByteLetti sale, ByteLetti contesto, Segreto& uscita) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!kdf) return false;
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // The context holds its own reference to the algorithm, so ours can go at once, before the
    // check that may return early.
    EVP_KDF_free(kdf);
    if (!ctx) return false;
    char digest[] = "SHA256";
    // An empty span may carry a null pointer, so a static byte stands in for it with length zero.
    // The cast is needed because OSSL_PARAM takes mutable pointers even for inputs.
    auto ottetti = [](ByteLetti b) {
        static std::uint8_t vuoto = 0;
        return const_cast<std::uint8_t*>(b.empty() ? &vuoto : b.data());
    };
    // Room for digest, mode, key, one of salt or info, and the end marker; another parameter needs
    // a larger array.
    OSSL_PARAM parametri[5];
    std::size_t n = 0;
    parametri[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    parametri[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &modo);
    parametri[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ottetti(chiave), chiave.size());
    // Extract reads the salt and ignores `contesto`; expand does the reverse. Callers pass an
    // empty span for the unused one.
    if (modo == EVP_KDF_HKDF_MODE_EXTRACT_ONLY)
        parametri[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ottetti(sale), sale.size());
    else
        parametri[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ottetti(contesto), contesto.size());
    parametri[n] = OSSL_PARAM_construct_end();
    bool riuscito = EVP_KDF_derive(ctx, uscita.data(), uscita.size(), parametri) == 1;
    EVP_KDF_CTX_free(ctx);
    return riuscito;
}

// Code points of the Unicode White_Space property.
bool spazio_unicode(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

bool cifra_esadecimale(std::uint32_t c) {
    // Only ASCII digits count, whatever the locale: a full-width digit is a different code point
    // and is refused.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::uint8_t valore_nibble(std::uint8_t c) {
    // Expects a character that cifra_esadecimale accepted. In ASCII the digits come before 'A'-'F'
    // and those before 'a'-'f', so two comparisons are enough; 'b' gives 11.
    if (c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return static_cast<std::uint8_t>(c - 'a' + 10);
}

// True when every character of the UTF-8 text is '-', a hexadecimal digit or Unicode white space.
bool solo_caratteri_di_codice(std::string_view testo) {
    // Decodes one code point at a time, so that a no-break space pasted with the code is accepted,
    // while an en dash (E2 80 93, U+2013) is refused. Empty text passes here and fails the
    // caller's digit count.
    std::size_t i = 0;
    while (i < testo.size()) {
        auto b = static_cast<unsigned char>(testo[i]);
        std::uint32_t punto;
        std::size_t lunghezza;
        if (b < 0x80) {
            punto = b;
            lunghezza = 1;
        } else if ((b & 0xe0) == 0xc0) {
            punto = b & 0x1f;
            lunghezza = 2;
        } else if ((b & 0xf0) == 0xe0) {
            punto = b & 0x0f;
            lunghezza = 3;
        } else {
            return false;  // four-byte sequences and stray bytes are never white space
        }
        // A sequence cut off by the end of the text is refused before its missing bytes are read.
        if (i + lunghezza > testo.size()) return false;
        for (std::size_t k = 1; k < lunghezza; ++k) {
            auto seguito = static_cast<unsigned char>(testo[i + k]);
            if ((seguito & 0xc0) != 0x80) return false;
            punto = punto << 6 | (seguito & 0x3f);
        }
        if (punto != '-' && !cifra_esadecimale(punto) && !spazio_unicode(punto)) return false;
        i += lunghezza;
    }
    return true;
}

Risultato<Vuoto, ErroreCassaforte> controlla_buste(const Buste& buste) {
    // Runs before any key derivation, so the cost numbers read from the envelopes are bounded
    // before Argon2id spends memory and time on them.
    if (buste.formato != formato_buste) return fallisce(ErroreCassaforte::formato_non_supportato(buste.formato));
    if (!kdf_accettato(buste.kdf)) return fallisce(ErroreCassaforte::di(ErroreCassaforte::Tipo::ParametriNonValidi));
    if (buste.sale.size() != lunghezza_sale)
        return fallisce(ErroreCassaforte::di(ErroreCassaforte::Tipo::BusteNonValide));
    return Vuoto{};
}

Segreto codice_da_chiave(const Segreto& chiave) {
    static constexpr char cifre[] = "0123456789ABCDEF";
    // The buffer has a fixed size of 79: 64 digits and 15 dashes, which is exact only for a
    // 32-byte key. A longer key would write past its end.
    Segreto codice(lunghezza_codice_recupero);
    std::size_t scritti = 0;
    for (std::size_t posizione = 0; posizione < chiave.size() * 2; ++posizione) {
        // A dash goes before digits 4, 8 and so on, counted from 0, so none leads or trails. Even
        // positions take the high half of a byte, odd ones the low half.
        if (posizione > 0 && posizione % 4 == 0) codice.data()[scritti++] = '-';
        std::uint8_t b = chiave.data()[posizione / 2];
        codice.data()[scritti++] = static_cast<std::uint8_t>(cifre[posizione % 2 == 0 ? b >> 4 : b & 0xf]);
    }
    return codice;
}

}  // namespace

Byte concatena_prefissati(std::initializer_list<ByteLetti> pezzi) {
    Byte uscita;
    for (auto pezzo : pezzi) {
        // The length makes the boundaries part of the result: "ab","c" and "a","bc" give different
        // bytes. An empty piece still adds its eight zero bytes.
        std::uint64_t lunghezza = pezzo.size();
        for (int s = 56; s >= 0; s -= 8) uscita.push_back(static_cast<std::uint8_t>(lunghezza >> s));
        uscita.insert(uscita.end(), pezzo.begin(), pezzo.end());
    }
    return uscita;
}

Segreto casuali(std::size_t quanti) {
    prepara_sodium();
    Segreto uscita(quanti);
    randombytes_buf(uscita.data(), uscita.size());
    return uscita;
}

Risultato<Sigillo, ErroreCassaforte> sigilla(const Segreto& chiave, ByteLetti chiaro, ByteLetti dati_associati) {
    prepara_sodium();
    // libsodium takes the key as a bare pointer and reads 32 bytes from it, so a shorter key must
    // be stopped here.
    if (chiave.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES)
        return fallisce(ErroreCassaforte::di(ErroreCassaforte::Tipo::BusteNonValide));
    // The sealed text is 16 bytes longer than the plaintext, for the authentication tag: a 32-byte
    // master gives 48 bytes. A nonce must not repeat under one key; 24 random bytes make that
    // negligible without a counter.
    Sigillo sigillo{Byte(lunghezza_nonce), Byte(chiaro.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES)};
    randombytes_buf(sigillo.nonce.data(), sigillo.nonce.size());
    unsigned long long scritti = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(sigillo.testo.data(), &scritti, chiaro.data(), chiaro.size(),
                                                   dati_associati.data(), dati_associati.size(), nullptr,
                                                   sigillo.nonce.data(), chiave.data()) != 0)
        return fallisce(ErroreCassaforte::di(ErroreCassaforte::Tipo::BusteNonValide));
    sigillo.testo.resize(scritti);
    return sigillo;
}

std::optional<Segreto> apri_sigillo(const Segreto& chiave, const Sigillo& sigillo, ByteLetti dati_associati) {
    prepara_sodium();
    // The last test also protects the subtraction below, which would wrap to a huge size for a
    // text shorter than its tag.
    if (sigillo.nonce.size() != lunghezza_nonce || chiave.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES ||
        sigillo.testo.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES)
        return std::nullopt;
    Segreto chiaro(sigillo.testo.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long letti = 0;
    // The tag covers the associated data as well, so a wrong key, an altered byte and different
    // associated data all end in the same empty result.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(chiaro.data(), &letti, nullptr, sigillo.testo.data(),
                                                   sigillo.testo.size(), dati_associati.data(),
                                                   dati_associati.size(), sigillo.nonce.data(), chiave.data()) != 0)
        return std::nullopt;
    return chiaro;
}

Segreto hkdf_estrai(ByteLetti sale, ByteLetti materiale) {
    // SHA-256 fixes the extracted key at 32 bytes.
    Segreto prk(32);
    if (!hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, materiale, sale, {}, prk)) ferma("HKDF-Extract rifiutato");
    return prk;
}

Segreto hkdf_espandi(const Segreto& prk, ByteLetti contesto, std::size_t lunghezza) {
    Segreto uscita(lunghezza);
    // HKDF with SHA-256 yields at most 255 blocks of 32 bytes, 8160 in all; asking for more ends
    // the process.
    if (!hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk.byte(), {}, contesto, uscita))
        ferma("32 byte sono nel limite di HKDF");
    return uscita;
}

ChiaviCassaforte deriva_chiavi(ByteLetti vault_id, const Segreto& master) {
    // The result depends on the master alone, so sealing the master is enough to get all three
    // working keys back. The vault id is carried along but does not enter the derivation.
    Segreto prk = hkdf_estrai(byte_di(etichette::sale_hkdf), master.byte());
    // Filled by position, in the order of the struct's fields. The three labels must stay as they
    // are and differ from each other: a changed label gives another key, and data sealed under the
    // old one no longer opens.
    return ChiaviCassaforte{
        Byte(vault_id.begin(), vault_id.end()),
        master.copia(),
        hkdf_espandi(prk, byte_di("dati"), lunghezza_chiave),
        hkdf_espandi(prk, byte_di("nomi"), lunghezza_chiave),
        hkdf_espandi(prk, byte_di("indice"), lunghezza_chiave),
    };
}

// 64 MiB of memory, three passes and one lane.
Kdf kdf_predefinito() { return {65536, 3, 1}; }

bool kdf_accettato(const Kdf& kdf) {
    // Besides the separate ranges, memory times passes has a floor: 19456 KiB is accepted with two
    // passes (exactly 38912) but not with one. The upper limits cap what an envelope can make this
    // device spend, at 1 GiB and ten passes.
    return kdf.m_kib >= 19456 && kdf.m_kib <= 1048576 && kdf.t >= 1 && kdf.t <= 10 && kdf.p >= 1 && kdf.p <= 8 &&
           std::uint64_t{kdf.m_kib} * kdf.t >= 38912;
}

Risultato<Segreto, ErroreCassaforte> chiave_da_password(ByteLetti password, ByteLetti sale, const Kdf& kdf) {
    Segreto chiave(lunghezza_chiave);
    // The library takes passes before memory, the reverse of the order in Kdf. It also fails when
    // it cannot allocate the memory, which is reported as the same parameter error.
    int esito = argon2id_hash_raw(kdf.t, kdf.m_kib, kdf.p, password.data(), password.size(), sale.data(),
                                  sale.size(), chiave.data(), chiave.size());
    if (esito != ARGON2_OK) return fallisce(ErroreCassaforte::di(ErroreCassaforte::Tipo::ParametriNonValidi));
    return chiave;
}

Byte dati_associati_password(ByteLetti vault_id, const Kdf& kdf, ByteLetti sale) {
    // Salt and costs are sealed in, so changing them beside the envelope makes it fail to open.
    // The spans point into temporaries of u32_be, which live until this call ends; a list kept in
    // a variable would dangle.
    return concatena_prefissati({byte_di(etichette::busta_password), vault_id, u32_be(formato_buste),
                                 u32_be(kdf.m_kib), u32_be(kdf.t), u32_be(kdf.p), sale});
}

Byte dati_associati_recupero(ByteLetti vault_id) {
    // Neither salt nor costs appear here, so the recovery envelope does not depend on the password
    // settings.
    return concatena_prefissati({byte_di(etichette::busta_recupero), vault_id});
}

Risultato<CassaforteNuova, ErroreCassaforte> crea_cassaforte(ByteLetti vault_id, ByteLetti password, const Kdf& kdf) {
    if (!kdf_accettato(kdf)) return fallisce(ErroreCassaforte::di(ErroreCassaforte::Tipo::ParametriNonValidi));
    // The master is random and not made from the password; the password only protects a copy of
    // it.
    Segreto master = casuali(lunghezza_chiave);
    ChiaviCassaforte chiavi = deriva_chiavi(vault_id, master);
    Segreto sale = casuali(lunghezza_sale);
    // The salt is not secret: it is stored in the envelopes, because unlocking needs it, so it
    // moves to an ordinary buffer.
    Byte sale_byte(sale.byte().begin(), sale.byte().end());

    auto chiave_password = chiave_da_password(password, sale_byte, kdf);
    if (!chiave_password) return fallisce(chiave_password.errore());
    auto da_password = sigilla(*chiave_password, master.byte(), dati_associati_password(vault_id, kdf, sale_byte));
    chiave_password = Segreto();  // wiped before the recovery envelope is made
    if (!da_password) return fallisce(da_password.errore());

    // Full-strength random bytes, used directly as the sealing key; the slow hashing that a
    // guessable password needs is left out.
    Segreto chiave_recupero = casuali(lunghezza_chiave);
    auto da_recupero = sigilla(chiave_recupero, master.byte(), dati_associati_recupero(vault_id));
    if (!da_recupero) return fallisce(da_recupero.errore());

    // The recovery key leaves only as its code and is not kept in the result, so a lost code
    // cannot be rebuilt from what is returned here.
    return CassaforteNuova{std::move(chiavi),
                           Buste{formato_buste, kdf, std::move(sale_byte), std::move(*da_password),
                                 std::move(*da_recupero)},
                           codice_da_chiave(chiave_recupero)};
}

Risultato<ChiaviCassaforte, ErroreCassaforte> apri_busta(ByteLetti vault_id, const Segreto& chiave,
                                                         const Sigillo& busta, ByteLetti dati_associati) {
    if (busta.nonce.size() != lunghezza_nonce)
        return fallisce(ErroreCassaforte::di(ErroreCassaforte::Tipo::SegretoSbagliato));
    auto aperta = apri_sigillo(chiave, busta, dati_associati);
    // A wrong password, a damaged envelope and another vault's id look alike at this point, and
    // all are reported as a wrong secret.
    if (!aperta) return fallisce(ErroreCassaforte::di(ErroreCassaforte::Tipo::SegretoSbagliato));
    // Here the seal was genuine but its content is not a master key, so the envelope is blamed and
    // not the secret.
    if (aperta->size() != lunghezza_chiave)
        return fallisce(ErroreCassaforte::di(ErroreCassaforte::Tipo::BusteNonValide));
    return deriva_chiavi(vault_id, *aperta);
}

Risultato<ChiaviCassaforte, ErroreCassaforte> sblocca_con_password(ByteLetti vault_id, const Buste& buste,
                                                                   ByteLetti password) {
    if (auto controllo = controlla_buste(buste); !controllo) return fallisce(controllo.errore());
    // Uses the salt and costs stored at creation, not today's defaults, so changing
    // kdf_predefinito leaves existing vaults able to open.
    auto chiave = chiave_da_password(password, buste.sale, buste.kdf);
    if (!chiave) return fallisce(chiave.errore());
    return apri_busta(vault_id, *chiave, buste.da_password, dati_associati_password(vault_id, buste.kdf, buste.sale));
}

Segreto cifre_esadecimali(std::string_view testo) {
    // Counts first so that the buffer is made once at its exact size and no partial copies of the
    // secret are left behind by growth. "AB-c d" gives "ABcd".
    std::size_t quante = 0;
    for (char c : testo) quante += cifra_esadecimale(static_cast<unsigned char>(c)) ? 1 : 0;
    Segreto cifre(quante);
    std::size_t scritte = 0;
    for (char c : testo)
        if (cifra_esadecimale(static_cast<unsigned char>(c))) cifre.data()[scritte++] = static_cast<std::uint8_t>(c);
    return cifre;
}

Risultato<ChiaviCassaforte, ErroreCassaforte> sblocca_con_recupero(ByteLetti vault_id, const Buste& buste,
                                                                   std::string_view codice) {
    // The same checks as for the password, although this path does not use the salt or the costs:
    // envelopes refused there are refused here too.
    if (auto controllo = controlla_buste(buste); !controllo) return fallisce(controllo.errore());
    const auto non_valido = ErroreCassaforte::di(ErroreCassaforte::Tipo::RecuperoNonValido);
    // Must come before the digits are picked out, since cifre_esadecimali skips what it does not
    // know: a mistyped 'G' or 'O' would vanish silently.
    if (!solo_caratteri_di_codice(codice)) return fallisce(non_valido);
    Segreto cifre = cifre_esadecimali(codice);
    // Exactly 64 digits are needed; where the dashes and spaces stand does not matter, nor does
    // the case.
    if (cifre.size() != 2 * lunghezza_chiave) return fallisce(non_valido);
    Segreto chiave(lunghezza_chiave);
    // Each pair of digits makes one byte, high half first: "3F" gives 3 * 16 + 15 = 63.
    for (std::size_t i = 0; i < lunghezza_chiave; ++i)
        chiave.data()[i] = static_cast<std::uint8_t>(valore_nibble(cifre.data()[2 * i]) << 4 |
                                                     valore_nibble(cifre.data()[2 * i + 1]));
    return apri_busta(vault_id, chiave, buste.da_recupero, dati_associati_recupero(vault_id));
}

}  // namespace tessivar::cassaforte
