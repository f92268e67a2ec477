/*
 * Turns clear records into compact JSON and back. Writing appends to a string the caller owns, and
 * a single function lays out the fields, for plain records and for the content that gets sealed.
 * Reading runs on a LettoreJson: a list reads its elements through the single-record reader, and
 * the text overload wraps that in leggi_con to return errors as values.
 */
#include "motori/cassaforte/record_chiaro.hpp"

#include "motori/cassaforte/canonico.hpp"

#include <array>
#include <charconv>

namespace tessivar::cassaforte {

// The key order is fixed by hand here, and scrivi_contenuto seals this same text, so a change of
// layout reaches both.
void scrivi_campi_record(std::string_view tipo, std::string_view id, std::int64_t aggiornato_ms,
                         const nlohmann::json* dati, std::string& uscita) {
    uscita.append(R"({"tipo":)");
    scrivi_stringa_json(tipo, uscita);
    uscita.append(R"(,"id":)");
    scrivi_stringa_json(id, uscita);
    uscita.append(R"(,"aggiornato_ms":)");
    // The longest int64, -9223372036854775808, has 20 characters, so to_chars cannot run out of
    // room and its error code is not looked at. It adds no terminator, hence the append up to
    // `fine`.
    std::array<char, 24> cifre;
    auto fine = std::to_chars(cifre.data(), cifre.data() + cifre.size(), aggiornato_ms).ptr;
    uscita.append(cifre.data(), fine);
    uscita.append(R"(,"dati":)");
    if (dati) scrivi_json_canonico(*dati, uscita);
    else uscita.append("null");
    uscita.push_back('}');
}

void scrivi_record_chiaro(const RecordChiaro& record, std::string& uscita) {
    scrivi_campi_record(record.tipo, record.id, record.aggiornato_ms, &record.dati, uscita);
}

// The comma goes before each element but the first, so an empty vector gives "[]".
void scrivi_record_chiari(const std::vector<RecordChiaro>& record, std::string& uscita) {
    uscita.push_back('[');
    for (std::size_t i = 0; i < record.size(); ++i) {
        if (i > 0) uscita.push_back(',');
        scrivi_record_chiaro(record[i], uscita);
    }
    uscita.push_back(']');
}

RecordChiaro leggi_record_chiaro(LettoreJson& lettore) {
    // The order here gives the case numbers below and the element order of the array form.
    static constexpr std::array<const char*, 4> campi = {"tipo", "id", "aggiornato_ms", "dati"};
    RecordChiaro record;
    // No optional bits are passed, so a deleted record must still spell out `dati` as null.
    lettore.leggi_struttura({"RecordChiaro", campi}, [&](std::size_t campo) {
        switch (campo) {
            case 0: record.tipo = lettore.leggi_testo(); break;
            case 1: record.id = lettore.leggi_testo(); break;
            case 2: record.aggiornato_ms = lettore.leggi_i64(); break;
            default: record.dati = lettore.leggi_valore(); break;
        }
    });
    return record;
}

// A failure in one element throws out of the whole read, so no partial list is returned.
std::vector<RecordChiaro> leggi_record_chiari(LettoreJson& lettore) {
    std::vector<RecordChiaro> record;
    lettore.leggi_lista([&] { record.push_back(leggi_record_chiaro(lettore)); });
    return record;
}

Risultato<std::vector<RecordChiaro>, ErroreJson> leggi_record_chiari(std::string_view testo) {
    // The lambda picks the overload: the bare name leggi_record_chiari is ambiguous when converted
    // to a std::function.
    return leggi_con<std::vector<RecordChiaro>>(
        testo, [](LettoreJson& lettore) { return leggi_record_chiari(lettore); });
}

}  // namespace tessivar::cassaforte
