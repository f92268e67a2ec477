/*
 * Walks the bytes with ICU's U8_NEXT, which moves the index past one sequence and gives a negative
 * code point when it is ill-formed. One function stops at the first such sequence, the other
 * copies the text with a replacement in its place.
 */
#include "motori/runtime/utf8.hpp"

#include <unicode/utf8.h>

#include <cstdint>

namespace tessivar::runtime {

namespace {
constexpr std::string_view sostituto = "\xEF\xBF\xBD";  // U+FFFD
}

bool utf8_valido(std::string_view testo) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(testo.data());
    const auto n = static_cast<std::int32_t>(testo.size());
    for (std::int32_t i = 0; i < n;) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0) return false;
    }
    return true;
}

std::string utf8_sostituito(std::string_view testo) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(testo.data());
    const auto n = static_cast<std::int32_t>(testo.size());
    std::string uscita;
    uscita.reserve(testo.size());
    for (std::int32_t i = 0; i < n;) {
        const std::int32_t inizio = i;
        UChar32 c;
        // For the bytes "a", E2, 82, "b" the two in the middle give one U+FFFD and the copy goes
        // on at "b".
        U8_NEXT(p, i, n, c);
        if (c < 0)
            uscita += sostituto;
        else
            uscita.append(testo.substr(static_cast<std::size_t>(inizio), static_cast<std::size_t>(i - inizio)));
    }
    return uscita;
}

}  // namespace tessivar::runtime
