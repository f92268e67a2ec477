#pragma once
// Pieces of the interactive sign-in that tests read on their own.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivar::nucleo {

// n random bytes as base64url without fill (32 bytes: 43 characters, 16: 22).
std::string casuale_b64(std::size_t n);
// The S256 code challenge: base64url of SHA-256 of the verifier's characters.
std::string sfida_pkce(std::string_view verificatore);
// The authorization endpoint with the pairs appended after any query it has; nothing when it is no URL.
std::optional<std::string> url_autorizzazione(const std::string& endpoint,
                                              const std::vector<std::pair<std::string, std::string>>& coppie);

}  // namespace tessivar::nucleo
