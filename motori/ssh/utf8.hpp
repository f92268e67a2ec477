#pragma once
// Inside the SSH module only: UTF-8 checks for names that come from outside (file names, SOCKS host names).
#include <string>
#include <string_view>

namespace tessivar::ssh::interno {

bool utf8_valido(std::string_view testo);
// Every ill-formed sequence (its maximal part, as Unicode counts it) becomes U+FFFD.
std::string utf8_sostituito(std::string_view testo);

}  // namespace tessivar::ssh::interno
