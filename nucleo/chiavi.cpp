#include "nucleo/chiavi.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <vector>

namespace tessivar::nucleo {

namespace {

// Tokens between runs of Unicode White_Space; bytes that are not UTF-8 count as part of a token.
std::vector<std::string_view> parole(std::string_view testo) {
    std::vector<std::string_view> uscita;
    const auto* p = reinterpret_cast<const std::uint8_t*>(testo.data());
    const auto n = static_cast<std::int32_t>(testo.size());
    std::int32_t inizio = -1;
    for (std::int32_t i = 0; i < n;) {
        const std::int32_t qui = i;
        UChar32 c;
        U8_NEXT(p, i, n, c);
        const bool spazio = c >= 0 && u_isUWhiteSpace(c);
        if (spazio && inizio >= 0) {
            uscita.push_back(testo.substr(inizio, qui - inizio));
            inizio = -1;
        } else if (!spazio && inizio < 0) {
            inizio = qui;
        }
    }
    if (inizio >= 0) uscita.push_back(testo.substr(inizio));
    return uscita;
}

}  // namespace

std::string tipo_chiave(std::string_view riga_pubblica) {
    constexpr std::size_t lunghezza_rsa2048_massima = 500;  // a 3072-bit key's base64 is 544 characters
    const auto t = parole(riga_pubblica);
    if (t.empty() || t[0] != "ssh-rsa") return "ed25519";
    return t.size() > 1 && t[1].size() > lunghezza_rsa2048_massima ? "rsa4096" : "rsa2048";
}

}  // namespace tessivar::nucleo
