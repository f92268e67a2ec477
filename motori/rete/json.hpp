#pragma once
// JSON from outside (a server, the identity provider, the page) read with a bound on nesting: nlohmann's parser
// does not recurse, but copying, comparing, printing or walking a value does, and a document of a million nested
// arrays would exhaust the stack. Every reader of outside JSON goes through here.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace tessivar::rete {

// Far deeper than any document we read (command arguments and server answers nest three or four levels).
inline constexpr std::size_t annidamento_massimo = 64;

// True when no array or object in `testo` sits more than `massimo` levels deep (strings are skipped).
bool annidamento_entro(std::string_view testo, std::size_t massimo = annidamento_massimo);

// The value of `testo`, or a discarded value when it is malformed or nested too deeply.
nlohmann::json leggi_json_limitato(std::string_view testo);

// Overwrites a text's whole allocation with zeros and empties it.
void cancella_tutto(std::string& testo);
// The same for every text inside a JSON value, without recursion.
void cancella_json(nlohmann::json& valore);

}  // namespace tessivar::rete
