/*
 * Seals records and the vault's index, and opens them again. Sealing writes the JSON text, then
 * encrypts it together with associated data built from the values that stay readable beside the
 * seal, such as the revision or the counter. Opening rebuilds the same associated data, decrypts,
 * parses strictly and compares the content with those outer values. Records, index and document
 * names use separate keys from ChiaviCassaforte. Each opening function folds its failures into one
 * error, whichever step refused.
 */
#include "motori/cassaforte/sigillati.hpp"

#include "motori/cassaforte/canonico.hpp"
#include "motori/cassaforte/etichette.hpp"
#include "motori/cassaforte/record_chiaro.hpp"

#include <sodium.h>

#include <array>

namespace tessivar::cassaforte {
namespace {

// Most significant byte first and always eight bytes, so the associated data does not depend on
// the machine's byte order: 258 ends in 01 02 after six zero bytes.
Byte u64_be(std::uint64_t numero) {
    Byte uscita;
    for (int s = 56; s >= 0; s -= 8) uscita.push_back(static_cast<std::uint8_t>(numero >> s));
    return uscita;
}

// Sealing and opening both call this, so they agree on the parts and their order. Altering either
// would keep records sealed earlier from opening. The revision and the deleted flag are included
// because they sit outside the encrypted text.
Byte dati_associati_record(const ChiaviCassaforte& chiavi, std::string_view doc_id, std::uint64_t rev,
                           bool cancellato) {
    const Byte bandiera = {static_cast<std::uint8_t>(cancellato ? 1 : 0)};
    return concatena_prefissati({byte_di(etichette::record), chiavi.vault_id, byte_di(doc_id), u64_be(rev), bandiera});
}

// Starts with a different label from the records' data, and ties the seal to one vault and one
// counter value.
Byte dati_associati_indice(const ChiaviCassaforte& chiavi, std::uint64_t contatore) {
    return concatena_prefissati({byte_di(etichette::indice), chiavi.vault_id, u64_be(contatore)});
}

// A plaintext buffer that is wiped however the function that holds it ends.
struct TestoChiaro {
    std::string testo;
    TestoChiaro() { testo.reserve(massimo_record + 1); }  // within the limit it never moves, so no stray copies
    ~TestoChiaro() { cancella(testo); }
};

ContenutoRecord leggi_contenuto_a(LettoreJson& lettore) {
    static constexpr std::array<const char*, 4> campi = {"tipo", "id", "aggiornato_ms", "dati"};
    ContenutoRecord contenuto;
    // Bit 3 makes `dati` optional in the object form; the other three keys stay required.
    lettore.leggi_struttura({"Contenuto", campi, 0b1000}, [&](std::size_t campo) {
        switch (campo) {
            case 0: contenuto.tipo = lettore.leggi_testo(); break;
            case 1: contenuto.id = lettore.leggi_testo(); break;
            case 2: contenuto.aggiornato_ms = lettore.leggi_i64(); break;
            default: {
                auto dati = lettore.leggi_valore();
                // A null and a missing key end up the same, as an empty optional. apri_record
                // depends on this when it compares the content with the deleted flag.
                if (dati.is_null()) contenuto.dati.reset();
                else contenuto.dati = std::move(dati);
            }
        }
    });
    return contenuto;
}

// All three fields are required, and their names must match the ones scrivi_indice writes by hand.
VoceIndice leggi_voce(LettoreJson& lettore) {
    static constexpr std::array<const char*, 3> campi = {"rev", "cancellato", "impronta"};
    VoceIndice voce;
    lettore.leggi_struttura({"VoceIndice", campi}, [&](std::size_t campo) {
        switch (campo) {
            case 0: voce.rev = lettore.leggi_u64(); break;
            case 1: voce.cancellato = lettore.leggi_bool(); break;
            default: voce.impronta = lettore.leggi_testo(); break;
        }
    });
    return voce;
}

Indice leggi_indice_a(LettoreJson& lettore) {
    static constexpr std::array<const char*, 2> campi = {"contatore", "voci"};
    Indice indice;
    lettore.leggi_struttura({"Indice", campi}, [&](std::size_t campo) {
        if (campo == 0) {
            indice.contatore = lettore.leggi_u64();
            return;
        }
        indice.voci.clear();
        // The keys are document ids, not fixed field names, so leggi_oggetto is used without a
        // duplicate check: a repeated id keeps its last entry.
        lettore.leggi_oggetto([&](const std::string& doc_id) { indice.voci[doc_id] = leggi_voce(lettore); });
    });
    return indice;
}

}  // namespace

// A keyed hash of type and id: the same pair under the same keys gives the same name each time, so
// a record can be found again without storing its type and id in clear. apri_record recomputes it,
// so the parts and their order must stay as they are.
std::string calcola_doc_id(const ChiaviCassaforte& chiavi, std::string_view tipo, std::string_view id) {
    Byte messaggio = concatena_prefissati({byte_di(etichette::prefisso_doc_id), byte_di(tipo), byte_di(id)});
    std::array<std::uint8_t, crypto_auth_hmacsha256_BYTES> mac;
    crypto_auth_hmacsha256(mac.data(), messaggio.data(), messaggio.size(), chiavi.k_nomi.data());
    return esadecimale(mac);
}

// An empty optional becomes a null pointer, which is written as `"dati":null`; the key itself is
// always present.
void scrivi_contenuto(const ContenutoRecord& contenuto, std::string& uscita) {
    scrivi_campi_record(contenuto.tipo, contenuto.id, contenuto.aggiornato_ms,
                        contenuto.dati ? &*contenuto.dati : nullptr, uscita);
}

void scrivi_indice(const Indice& indice, std::string& uscita) {
    uscita.append(R"({"contatore":)");
    uscita.append(std::to_string(indice.contatore));
    uscita.append(R"(,"voci":)");
    // Writes one entry; scrivi_oggetto gets it as the value writer for the map of entries.
    auto scrivi_voce = [](const VoceIndice& voce, std::string& u) {
        u.append(R"({"rev":)");
        u.append(std::to_string(voce.rev));
        u.append(voce.cancellato ? R"(,"cancellato":true,"impronta":)" : R"(,"cancellato":false,"impronta":)");
        scrivi_stringa_json(voce.impronta, u);
        u.push_back('}');
    };
    scrivi_oggetto(indice.voci, scrivi_voce, uscita);
    uscita.push_back('}');
}

Risultato<ContenutoRecord, ErroreJson> leggi_contenuto(std::string_view testo) {
    return leggi_con<ContenutoRecord>(testo, leggi_contenuto_a);
}

Risultato<Indice, ErroreJson> leggi_indice(std::string_view testo) {
    return leggi_con<Indice>(testo, leggi_indice_a);
}

Risultato<RecordCifrato, ErroreCassaforte> sigilla_record(const ChiaviCassaforte& chiavi, std::string_view tipo,
                                                          std::string_view id, std::int64_t aggiornato_ms,
                                                          const std::optional<nlohmann::json>& dati,
                                                          std::uint64_t rev) {
    // An absent value and a JSON null both mean deleted. The flag is settled once here and used
    // for the outer record, the content and the associated data, so that the three agree.
    const bool cancellato = !dati || dati->is_null();
    RecordCifrato record{calcola_doc_id(chiavi, tipo, id), rev, cancellato, {}};
    TestoChiaro chiaro;
    scrivi_contenuto({std::string(tipo), std::string(id), aggiornato_ms, cancellato ? std::nullopt : dati},
                     chiaro.testo);
    // Measured on the written JSON, in bytes, and before any encryption. A text of exactly
    // massimo_record bytes is still accepted.
    if (chiaro.testo.size() > massimo_record)
        return fallisce(ErroreCassaforte::di(ErroreCassaforte::Tipo::RecordTroppoGrande));
    // The associated data takes doc_id from the record being returned, the same field apri_record
    // will read.
    auto sigillo = sigilla(chiavi.k_dati, byte_di(chiaro.testo),
                           dati_associati_record(chiavi, record.doc_id, rev, cancellato));
    if (!sigillo) return fallisce(sigillo.errore());
    record.sigillo = std::move(*sigillo);
    return record;
}

// Decryption comes first, so parsing only sees text that the key and the associated data have
// confirmed. The two comparisons after it tie the content to the outer fields.
Risultato<ContenutoRecord, ErroreCassaforte> apri_record(const ChiaviCassaforte& chiavi, const RecordCifrato& record) {
    auto manomesso = [&] { return fallisce(ErroreCassaforte::manomesso(record.doc_id)); };
    auto chiaro = apri_sigillo(chiavi.k_dati, record.sigillo,
                               dati_associati_record(chiavi, record.doc_id, record.rev, record.cancellato));
    if (!chiaro) return manomesso();
    auto contenuto = leggi_contenuto(chiaro->testo());
    if (!contenuto) return manomesso();
    // The name is derived again from the decrypted type and id, so content sealed under another
    // document's name is refused.
    if (calcola_doc_id(chiavi, contenuto->tipo, contenuto->id) != record.doc_id) return manomesso();
    // The flag must be true exactly when there is no `dati`: a record marked deleted that still
    // carries data fails, and so does a live one without any.
    if (record.cancellato != !contenuto->dati.has_value()) return manomesso();
    return std::move(*contenuto);
}

Risultato<IndiceSigillato, ErroreCassaforte> sigilla_indice(const ChiaviCassaforte& chiavi, const Indice& indice) {
    std::string testo;
    scrivi_indice(indice, testo);
    auto sigillo = sigilla(chiavi.k_indice, byte_di(testo), dati_associati_indice(chiavi, indice.contatore));
    // Comes before the result is checked, so that both the error return and the normal one pass
    // through it.
    cancella(testo);
    if (!sigillo) return fallisce(sigillo.errore());
    return IndiceSigillato{indice.contatore, std::move(*sigillo)};
}

Risultato<Indice, ErroreCassaforte> apri_indice(const ChiaviCassaforte& chiavi, const IndiceSigillato& sigillato) {
    const auto non_valido = ErroreCassaforte::di(ErroreCassaforte::Tipo::IndiceNonValido);
    auto chiaro = apri_sigillo(chiavi.k_indice, sigillato.sigillo, dati_associati_indice(chiavi, sigillato.contatore));
    if (!chiaro) return fallisce(non_valido);
    auto indice = leggi_indice(chiaro->testo());
    // The counter is held twice, beside the seal and inside the text, and the two must be equal.
    // The `!indice` test has to come first, since a failed read has no value to look into.
    if (!indice || indice->contatore != sigillato.contatore) return fallisce(non_valido);
    return std::move(*indice);
}

// Hashes the nonce bytes followed by the bytes of `testo`, as if they were one block. The nonce is
// part of it, so sealing the same content again under a new nonce gives a different fingerprint.
std::string impronta_sigillo(const Sigillo& sigillo) {
    crypto_hash_sha256_state stato;
    crypto_hash_sha256_init(&stato);
    crypto_hash_sha256_update(&stato, sigillo.nonce.data(), sigillo.nonce.size());
    crypto_hash_sha256_update(&stato, sigillo.testo.data(), sigillo.testo.size());
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest;
    crypto_hash_sha256_final(&stato, digest.data());
    return esadecimale(digest);
}

}  // namespace tessivar::cassaforte
