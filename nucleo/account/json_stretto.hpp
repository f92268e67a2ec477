#pragma once
// A JSON document read strictly: one value with only white space around it, nested no deeper than the bound of
// every outside JSON (motori/rete/json.hpp). For an object, the keys that occur
// more than once at its top level are named (the ordinary reader keeps the last value without a word).
#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tessivar::nucleo {

struct OggettoStretto {
    nlohmann::json valore;
    std::set<std::string, std::less<>> doppie;
};

// Any JSON value; nothing when the text is not one.
std::optional<OggettoStretto> leggi_json_stretto(std::string_view testo);
// The same, and the value must be an object.
std::optional<OggettoStretto> leggi_oggetto_stretto(std::string_view testo);

}  // namespace tessivar::nucleo
