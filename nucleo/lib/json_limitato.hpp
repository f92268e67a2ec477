#pragma once
// Reading a call's JSON text from outside (the page, the test transport, the headless driver) with a bound on
// nesting: the parser itself does not recurse, but the code that copies, compares or prints a value does, and a
// line of a million nested arrays would exhaust its stack.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>

namespace tessivar::nucleo {

// Far deeper than any call's arguments (forms nest three or four levels).
inline constexpr std::size_t annidamento_massimo = 64;

// True when no array or object in `testo` sits more than `massimo` levels deep (strings are skipped).
bool annidamento_entro(std::string_view testo, std::size_t massimo = annidamento_massimo);

// The value of `testo`, or a discarded value when it is malformed or nested too deeply.
nlohmann::json leggi_json_limitato(std::string_view testo);

}  // namespace tessivar::nucleo
