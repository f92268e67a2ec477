// The Unicode text rules of the records, on ICU: White_Space trimming, control characters, counting scalar
// values, full lower-casing (Final_Sigma included) and the simple fold of group names.
#include "nucleo/modello/modello.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

namespace tessivar::nucleo {

namespace {

// A code point with its half-open byte range in the source UTF-8. In "aé" the second entry is
// U+00E9 from 1 to 3. The offsets let taglia cut the original bytes without encoding them again.
struct Carattere {
    UChar32 c;
    std::size_t inizio;
    std::size_t fine;
};

std::vector<Carattere> caratteri(std::string_view testo) {
    std::vector<Carattere> uscita;
    const auto* p = reinterpret_cast<const std::uint8_t*>(testo.data());
    // ICU's macros index with 32-bit integers, so the text must be shorter than 2^31 bytes.
    const auto n = static_cast<std::int32_t>(testo.size());
    for (std::int32_t i = 0; i < n;) {
        const std::int32_t inizio = i;
        UChar32 c;
        // Moves i past the whole sequence and gives a negative c for ill-formed bytes, so the loop
        // advances even on bad input.
        U8_NEXT(p, i, n, c);
        if (c < 0) c = 0xFFFD;  // not reachable for text that came through a JSON reader
        uscita.push_back({c, static_cast<std::size_t>(inizio), static_cast<std::size_t>(i)});
    }
    return uscita;
}

// Tab, newline and U+0085 are both controls and White_Space: the trimming functions remove them at
// the ends, whereas lunghezza_valida refuses them anywhere.
bool controllo(UChar32 c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

template <class P>
std::string taglia(std::string_view testo, P da_togliere) {
    const auto cs = caratteri(testo);
    std::size_t i = 0, j = cs.size();
    while (i < j && da_togliere(cs[i].c)) ++i;
    while (j > i && da_togliere(cs[j - 1].c)) --j;
    // Covers empty text and text removed entirely, where there is no first or last character left
    // to index.
    if (i == j) return {};
    return std::string(testo.substr(cs[i].inizio, cs[j - 1].fine - cs[i].inizio));
}

std::u16string utf16(std::string_view testo) {
    // A UTF-8 byte never yields more than one UTF-16 unit (four bytes make two), so this size
    // always suffices, with one unit for the terminator.
    std::u16string uscita(testo.size() + 1, u'\0');
    std::int32_t lunghezza = 0;
    UErrorCode err = U_ZERO_ERROR;
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(uscita.data()), static_cast<std::int32_t>(uscita.size()), &lunghezza,
                         testo.data(), static_cast<std::int32_t>(testo.size()), 0xFFFD, nullptr, &err);
    uscita.resize(U_SUCCESS(err) ? static_cast<std::size_t>(lunghezza) : 0);
    return uscita;
}

std::string utf8(const std::u16string& testo) {
    // One UTF-16 unit needs at most three bytes, and a surrogate pair needs four for its two
    // units. An unpaired surrogate makes the conversion fail, and the result is then empty.
    std::string uscita(testo.size() * 3 + 1, '\0');
    std::int32_t lunghezza = 0;
    UErrorCode err = U_ZERO_ERROR;
    u_strToUTF8(uscita.data(), static_cast<std::int32_t>(uscita.size()), &lunghezza,
                reinterpret_cast<const UChar*>(testo.data()), static_cast<std::int32_t>(testo.size()), &err);
    uscita.resize(U_SUCCESS(err) ? static_cast<std::size_t>(lunghezza) : 0);
    return uscita;
}

// Full lower-case mapping under the root locale; ICU applies Final_Sigma from the context of the whole text.
std::u16string minuscolo(const std::u16string& testo) {
    // Lower-casing can lengthen text: U+0130 becomes "i" followed by U+0307, two units from one.
    std::u16string uscita(testo.size() * 3 + 1, u'\0');
    UErrorCode err = U_ZERO_ERROR;
    const std::int32_t n = u_strToLower(reinterpret_cast<UChar*>(uscita.data()), static_cast<std::int32_t>(uscita.size()),
                                        reinterpret_cast<const UChar*>(testo.data()),
                                        static_cast<std::int32_t>(testo.size()), "", &err);
    uscita.resize(U_SUCCESS(err) ? static_cast<std::size_t>(n) : 0);
    return uscita;
}

}  // namespace

bool ha_controlli(std::string_view testo) {
    for (const auto& c : caratteri(testo))
        if (controllo(c.c)) return true;
    return false;
}

std::string togli_spazi(std::string_view testo) { return taglia(testo, [](UChar32 c) { return u_isUWhiteSpace(c); }); }

std::string ripulisci_testo(std::string_view testo) {
    return taglia(testo, [](UChar32 c) { return u_isUWhiteSpace(c) || c == 0xFEFF; });
}

bool lunghezza_valida(std::string_view testo, std::size_t massimo) {
    const auto cs = caratteri(testo);
    if (cs.size() > massimo) return false;
    bool pieno = false;
    // The loop goes on after the first visible character, since a later control must still refuse
    // the text. Empty or blank text never sets pieno and is invalid.
    for (const auto& c : cs) {
        if (controllo(c.c)) return false;
        if (!u_isUWhiteSpace(c.c)) pieno = true;
    }
    return pieno;
}

// The whole text is converted at once because the final sigma depends on its neighbours: "ΟΔΟΣ"
// gives "οδος", ending in U+03C2.
std::string minuscolo_completo(std::string_view testo) { return utf8(minuscolo(utf16(testo))); }

// Each character becomes the first character of its lower-case mapping, and the final sigma the ordinary one.
std::string piega_gruppo(std::string_view testo) {
    std::u16string uscita;
    for (const auto& c : caratteri(ripulisci_testo(testo))) {
        std::u16string uno;
        // Characters above U+FFFF need two UTF-16 units: U+10400 is passed as D801 DC00 and comes
        // back as D801 DC28, which is joined into U+10428 below.
        if (c.c > 0xFFFF) {
            uno.push_back(static_cast<char16_t>(U16_LEAD(c.c)));
            uno.push_back(static_cast<char16_t>(U16_TRAIL(c.c)));
        } else {
            uno.push_back(static_cast<char16_t>(c.c));
        }
        const auto basso = minuscolo(uno);
        // A failed mapping yields empty text; the character is dropped, and basso[0] is not read.
        if (basso.empty()) continue;
        UChar32 primo = basso[0];
        if (U16_IS_LEAD(basso[0]) && basso.size() > 1) primo = U16_GET_SUPPLEMENTARY(basso[0], basso[1]);
        // Mapped alone, a capital sigma gives U+03C3 but an existing U+03C2 stays as it is.
        // Without this line "ΟΔΟΣ" and "οδος" would fold to different group names.
        if (primo == 0x03C2) primo = 0x03C3;
        if (primo > 0xFFFF) {
            uscita.push_back(static_cast<char16_t>(U16_LEAD(primo)));
            uscita.push_back(static_cast<char16_t>(U16_TRAIL(primo)));
        } else {
            uscita.push_back(static_cast<char16_t>(primo));
        }
    }
    return utf8(uscita);
}

}  // namespace tessivar::nucleo
