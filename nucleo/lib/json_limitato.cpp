/*
 * Bounds how deep JSON text may nest before the parser sees it, in one pass that keeps only a
 * counter and two flags. Too deep and malformed both come back as a discarded value, with no
 * exception.
 */
#include "nucleo/lib/json_limitato.hpp"

namespace tessivar::nucleo {

bool annidamento_entro(std::string_view testo, std::size_t massimo) {
    std::size_t livello = 0;
    bool in_stringa = false;
    bool escape = false;
    for (const char c : testo) {
        if (in_stringa) {
            if (escape)
                escape = false;
            else if (c == '\\')
                escape = true;
            else if (c == '"')
                in_stringa = false;
            continue;
        }
        // Brackets inside strings do not count: "[" in quotes adds no level.
        if (c == '"') {
            in_stringa = true;
        } else if (c == '[' || c == '{') {
            // With `massimo` 2, the third open bracket of [[[ makes 3 and stops the scan.
            if (++livello > massimo) return false;
        } else if ((c == ']' || c == '}') && livello > 0) {
            --livello;
        }
    }
    return true;
}

nlohmann::json leggi_json_limitato(std::string_view testo) {
    if (!annidamento_entro(testo)) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(testo, nullptr, false);
}

}  // namespace tessivar::nucleo
