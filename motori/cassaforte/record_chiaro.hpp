#pragma once
// The clear record: what the local archive stores and what the vault seals. `dati` null marks a deleted record.
#include "motori/cassaforte/lettore_json.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::cassaforte {

struct RecordChiaro {
    std::string tipo;
    std::string id;
    std::int64_t aggiornato_ms = 0;
    nlohmann::json dati;

    bool operator==(const RecordChiaro&) const = default;
};

// Keys in the order tipo, id, aggiornato_ms, dati; the objects inside `dati` with sorted keys; no white space.
void scrivi_record_chiaro(const RecordChiaro& record, std::string& uscita);
// The same object from its fields, as a sealed record's content is written too; no `dati` is written as null.
void scrivi_campi_record(std::string_view tipo, std::string_view id, std::int64_t aggiornato_ms,
                         const nlohmann::json* dati, std::string& uscita);
void scrivi_record_chiari(const std::vector<RecordChiaro>& record, std::string& uscita);

// Strict readers: every key required (`dati` may be null), a key given twice refused, unknown keys skipped.
// The reader-driven forms read at the reader's current place and throw ErroreJson.
RecordChiaro leggi_record_chiaro(LettoreJson& lettore);
std::vector<RecordChiaro> leggi_record_chiari(LettoreJson& lettore);
Risultato<std::vector<RecordChiaro>, ErroreJson> leggi_record_chiari(std::string_view testo);

}  // namespace tessivar::cassaforte
