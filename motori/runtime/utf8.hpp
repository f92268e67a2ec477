#pragma once
// UTF-8 checks for text that comes from outside (file names, host names, environment values).
#include <string>
#include <string_view>

namespace tessivar::runtime {

bool utf8_valido(std::string_view testo);
// Every ill-formed sequence (its maximal part, as Unicode counts it) becomes U+FFFD.
std::string utf8_sostituito(std::string_view testo);

}  // namespace tessivar::runtime
