/*
 * Checks the bracket depth of a JSON text in one scan before parsing it, and wipes strings, alone
 * or inside a parsed value, by overwriting them in place.
 */
#include "motori/rete/json.hpp"

#include <sodium.h>

#include <vector>

namespace tessivar::rete {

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
        if (c == '"') {
            in_stringa = true;
        } else if (c == '[' || c == '{') {
            if (++livello > massimo) return false;
        } else if ((c == ']' || c == '}') && livello > 0) {
            // Not reached at level 0: a stray closing bracket would wrap the unsigned count, and
            // judging malformed text is the parser's job.
            --livello;
        }
    }
    return true;
}

nlohmann::json leggi_json_limitato(std::string_view testo) {
    if (!annidamento_entro(testo)) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(testo, nullptr, false);
}

void cancella_tutto(std::string& testo) {
    // Growing to the capacity reallocates nothing and brings the spare bytes, where a longer
    // earlier text may linger, under the wipe.
    testo.resize(testo.capacity());
    if (!testo.empty()) sodium_memzero(testo.data(), testo.size());
    testo.clear();
}

void cancella_json(nlohmann::json& valore) {
    // Pending values wait on this heap-allocated list, so deep nesting costs no call stack.
    std::vector<nlohmann::json*> da_vedere{&valore};
    while (!da_vedere.empty()) {
        auto* v = da_vedere.back();
        da_vedere.pop_back();
        if (v->is_string())
            cancella_tutto(v->get_ref<std::string&>());
        else if (v->is_structured())
            for (auto& figlio : *v) da_vedere.push_back(&figlio);
    }
}

}  // namespace tessivar::rete
