#pragma once
// Vault keys and envelopes: the master key, the three working keys derived from it, the password and recovery
// envelopes that hold it, and the two primitives every sealed blob uses (length-prefixed pieces and the seal).
// Pure and synchronous; the Argon2id operations are slow and belong on the blocking pool.
#include "motori/cassaforte/errore.hpp"
#include "motori/cassaforte/formati.hpp"
#include "motori/cassaforte/risultato.hpp"
#include "motori/runtime/segreto.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

namespace tessivar::cassaforte {

inline constexpr std::size_t lunghezza_chiave = 32;
inline constexpr std::size_t lunghezza_nonce = 24;
inline constexpr std::size_t lunghezza_sale = 16;
inline constexpr std::size_t lunghezza_codice_recupero = 79;

using ByteLetti = std::span<const std::uint8_t>;
inline ByteLetti byte_di(std::string_view testo) {
    return {reinterpret_cast<const std::uint8_t*>(testo.data()), testo.size()};
}

// An unlocked vault; its four keys wipe themselves when it is released.
struct ChiaviCassaforte {
    Byte vault_id;
    Segreto master;
    Segreto k_dati;
    Segreto k_nomi;
    Segreto k_indice;
};

// What a new vault gives its creator: the keys, the envelopes to upload, and the recovery code shown once.
struct CassaforteNuova {
    ChiaviCassaforte chiavi;
    Buste buste;
    Segreto codice_recupero;  // 79 characters: 16 groups of 4 upper-case hexadecimal digits joined by "-"
};

// Each piece as its length (u64 big-endian) followed by its bytes.
Byte concatena_prefissati(std::initializer_list<ByteLetti> pezzi);

// XChaCha20-Poly1305 under a fresh random nonce.
Risultato<Sigillo, ErroreCassaforte> sigilla(const Segreto& chiave, ByteLetti chiaro, ByteLetti dati_associati);
// The opened plaintext, or none when the nonce is not 24 bytes or the blob does not authenticate.
std::optional<Segreto> apri_sigillo(const Segreto& chiave, const Sigillo& sigillo, ByteLetti dati_associati);

// HKDF-SHA256 (RFC 5869) steps, through OpenSSL.
Segreto hkdf_estrai(ByteLetti sale, ByteLetti materiale);
Segreto hkdf_espandi(const Segreto& prk, ByteLetti contesto, std::size_t lunghezza);

ChiaviCassaforte deriva_chiavi(ByteLetti vault_id, const Segreto& master);

Kdf kdf_predefinito();
bool kdf_accettato(const Kdf& kdf);
// Argon2id version 0x13 with `p` lanes, 32-byte output; ParametriNonValidi when libargon2 refuses.
Risultato<Segreto, ErroreCassaforte> chiave_da_password(ByteLetti password, ByteLetti sale, const Kdf& kdf);

Byte dati_associati_password(ByteLetti vault_id, const Kdf& kdf, ByteLetti sale);
Byte dati_associati_recupero(ByteLetti vault_id);

Risultato<CassaforteNuova, ErroreCassaforte> crea_cassaforte(ByteLetti vault_id, ByteLetti password, const Kdf& kdf);
Risultato<ChiaviCassaforte, ErroreCassaforte> sblocca_con_password(ByteLetti vault_id, const Buste& buste,
                                                                   ByteLetti password);
Risultato<ChiaviCassaforte, ErroreCassaforte> sblocca_con_recupero(ByteLetti vault_id, const Buste& buste,
                                                                   std::string_view codice);
Risultato<ChiaviCassaforte, ErroreCassaforte> apri_busta(ByteLetti vault_id, const Segreto& chiave,
                                                         const Sigillo& busta, ByteLetti dati_associati);

// The ASCII hexadecimal digits of `testo`, in order and in their case.
Segreto cifre_esadecimali(std::string_view testo);

// Random bytes from the operating system, in a buffer that wipes itself.
Segreto casuali(std::size_t quanti);

}  // namespace tessivar::cassaforte
