/*
 * Parses JSON text and reports bad syntax or too deep nesting as an empty result, not an
 * exception. Repeated top-level keys are only collected; the caller decides whether they matter.
 */
#include "nucleo/account/json_stretto.hpp"

#include "motori/rete/json.hpp"

namespace tessivar::nucleo {

std::optional<OggettoStretto> leggi_json_stretto(std::string_view testo) {
    if (!rete::annidamento_entro(testo)) return std::nullopt;
    OggettoStretto o;
    std::set<std::string, std::less<>> viste;
    auto richiamo = [&](int profondita, nlohmann::json::parse_event_t evento, nlohmann::json& letto) {
        // Top-level keys arrive at depth 1; in {"a":{"a":1}} the inner key is at depth 2 and is
        // not a repeat.
        if (evento == nlohmann::json::parse_event_t::key && profondita == 1) {
            auto chiave = letto.get<std::string>();
            if (!viste.insert(chiave).second) o.doppie.insert(std::move(chiave));
        }
        return true;
    };
    o.valore = nlohmann::json::parse(testo, richiamo, false);
    if (o.valore.is_discarded()) return std::nullopt;
    return o;
}

std::optional<OggettoStretto> leggi_oggetto_stretto(std::string_view testo) {
    auto o = leggi_json_stretto(testo);
    if (!o || !o->valore.is_object()) return std::nullopt;
    return o;
}

}  // namespace tessivar::nucleo
