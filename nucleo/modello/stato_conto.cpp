/*
 * Writes and reads one account's state as a JSON object with fixed keys, appending to the caller's
 * text and reading from the caller's reader. The writer puts out all seven keys, with null for a
 * missing text, while the reader also takes objects that lack the optional ones. A new field must
 * be added to the writer, the name list, the mask and the switch together.
 */
#include "nucleo/modello/stato_conto.hpp"

#include "motori/cassaforte/canonico.hpp"

#include <array>

namespace tessivar::nucleo {

namespace {

void scrivi_testo_o_null(const std::optional<std::string>& testo, std::string& uscita) {
    if (testo)
        cassaforte::scrivi_stringa_json(*testo, uscita);
    else
        uscita.append("null");
}

std::optional<std::string> leggi_testo_o_null(cassaforte::LettoreJson& lettore) {
    // One character is enough to choose, since a JSON text starts with a quote.
    if (lettore.guarda() == 'n') {
        lettore.salta_valore();  // only the literal null passes: anything else starting with n is malformed
        return std::nullopt;
    }
    return lettore.leggi_testo();
}

}  // namespace

void scrivi_stato_conto(const StatoConto& s, std::string& uscita) {
    uscita.append(R"({"base":)");
    cassaforte::scrivi_oggetto(s.base, cassaforte::scrivi_stringa_json, uscita);
    uscita.append(R"(,"visto":)");
    cassaforte::scrivi_visto(s.visto, uscita);
    uscita.append(R"(,"etag":)");
    scrivi_testo_o_null(s.etag, uscita);
    uscita.append(R"(,"allarme":)");
    scrivi_testo_o_null(s.allarme, uscita);
    uscita.append(R"(,"dispositivo":)");
    scrivi_testo_o_null(s.dispositivo, uscita);
    uscita.append(s.revocato ? R"(,"revocato":true)" : R"(,"revocato":false)");
    uscita.append(R"(,"impronta_chiave":)");
    scrivi_testo_o_null(s.impronta_chiave, uscita);
    uscita.push_back('}');
}

StatoConto leggi_stato_conto(cassaforte::LettoreJson& lettore) {
    // The position of a name here is the number the switch below receives and its bit in the mask.
    static constexpr std::array<const char*, 7> campi = {"base",     "visto",    "etag",           "allarme",
                                                         "dispositivo", "revocato", "impronta_chiave"};
    // A set bit marks an optional field, the lowest bit being position 0. Bits 0 and 5 are clear,
    // so base and revocato must be present.
    constexpr std::uint32_t facoltativi = 0b1011110;
    StatoConto s;
    lettore.leggi_struttura({"StatoConto", campi, facoltativi}, [&](std::size_t campo) {
        switch (campo) {
            case 0:
                // Assigning, where a plain insert would keep the first value, lets the later one
                // win.
                lettore.leggi_oggetto([&](const std::string& doc) { s.base.insert_or_assign(doc, lettore.leggi_testo()); });
                break;
            case 1: s.visto = cassaforte::leggi_visto(lettore); break;
            case 2: s.etag = leggi_testo_o_null(lettore); break;
            case 3: s.allarme = leggi_testo_o_null(lettore); break;
            case 4: s.dispositivo = leggi_testo_o_null(lettore); break;
            case 5: s.revocato = lettore.leggi_bool(); break;
            case 6: s.impronta_chiave = leggi_testo_o_null(lettore); break;
        }
    });
    return s;
}

}  // namespace tessivar::nucleo
