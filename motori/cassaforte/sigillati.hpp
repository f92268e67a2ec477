#pragma once
// Sealed records and the sealed index: what the sync server holds. The server sees opaque identifiers,
// revisions, deletion flags and counters; kinds, ids, times and contents travel only inside the seals.
#include "motori/cassaforte/chiavi.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::cassaforte {

// Largest plaintext of one sealed record, in bytes of its JSON; the limit itself is accepted.
inline constexpr std::size_t massimo_record = 262144;

// The plaintext of a sealed record; `dati` absent for a deletion marker.
struct ContenutoRecord {
    std::string tipo;
    std::string id;
    std::int64_t aggiornato_ms = 0;
    std::optional<nlohmann::json> dati;
    bool operator==(const ContenutoRecord&) const = default;
};

struct VoceIndice {
    std::uint64_t rev = 0;
    bool cancellato = false;
    std::string impronta;  // impronta_sigillo of the record's seal
    bool operator==(const VoceIndice&) const = default;
};

struct Indice {
    std::uint64_t contatore = 0;
    std::map<std::string, VoceIndice> voci;  // by doc_id, so written in ascending byte order
    bool operator==(const Indice&) const = default;
};

// 64 lower-case hexadecimal digits: HMAC-SHA256 under k_nomi of the prefixed kind and id.
std::string calcola_doc_id(const ChiaviCassaforte& chiavi, std::string_view tipo, std::string_view id);

// A `dati` that is JSON null seals as a deletion marker, exactly like an absent one: sealed any other way it
// would carry `cancellato` false yet read back as deleted, and never open again on any device.
Risultato<RecordCifrato, ErroreCassaforte> sigilla_record(const ChiaviCassaforte& chiavi, std::string_view tipo,
                                                          std::string_view id, std::int64_t aggiornato_ms,
                                                          const std::optional<nlohmann::json>& dati,
                                                          std::uint64_t rev);
// Manomesso carrying the stored doc_id for anything that does not open or check.
Risultato<ContenutoRecord, ErroreCassaforte> apri_record(const ChiaviCassaforte& chiavi, const RecordCifrato& record);

Risultato<IndiceSigillato, ErroreCassaforte> sigilla_indice(const ChiaviCassaforte& chiavi, const Indice& indice);
// IndiceNonValido for anything that does not open or check.
Risultato<Indice, ErroreCassaforte> apri_indice(const ChiaviCassaforte& chiavi, const IndiceSigillato& sigillato);

// SHA-256 of the nonce followed by the sealed text, as 64 lower-case hexadecimal digits.
std::string impronta_sigillo(const Sigillo& sigillo);

// The plaintext forms, exposed for tests and fuzzing: compact JSON writers and strict readers.
void scrivi_contenuto(const ContenutoRecord& contenuto, std::string& uscita);
void scrivi_indice(const Indice& indice, std::string& uscita);
Risultato<ContenutoRecord, ErroreJson> leggi_contenuto(std::string_view testo);
Risultato<Indice, ErroreJson> leggi_indice(std::string_view testo);

}  // namespace tessivar::cassaforte
