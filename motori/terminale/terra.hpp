#pragma once
// The ground state's fast path of the parser, as templates over the receiver's type: the generic parser
// instantiates them for `Ricevitore` (virtual calls), and a receiver of known type for itself (see
// `Ricevitore::terra`), so that the calls ordinary output makes are bound, and inlined where they are defined.
#include "motori/terminale/analizzatore.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tessivar::terminale {

namespace dettagli {

inline constexpr std::uint8_t ESC = 0x1B;

// The end of the run of printable ASCII (0x20 to 0x7E) that starts at k. Eight bytes are checked at a time: a byte
// below 0x20 borrows into its top bit when 0x20 is taken away, one at 0x7F or above has or gains it when 1 is
// added. A borrow or carry that spills into the next byte comes only from a byte that is itself out of range.
inline std::size_t fine_ascii(const std::uint8_t* p, std::size_t k, std::size_t n) {
    constexpr std::uint64_t uni = 0x0101010101010101ull, alti = 0x8080808080808080ull;
    // Loaded little-endian, the lowest flagged byte is the first one out of range (a spill only climbs towards
    // later bytes), so its place comes from the mask at once: no byte loop of a length the branch predictor
    // cannot guess.
    while (k + 8 <= n) {
        std::uint64_t x;
        std::memcpy(&x, p + k, 8);
        if (std::uint64_t fuori = ((x - 0x20 * uni) | (x + uni) | x) & alti) {
            if constexpr (std::endian::native == std::endian::little)
                return k + static_cast<std::size_t>(std::countr_zero(fuori) >> 3);
            break;
        }
        k += 8;
    }
    while (k < n && p[k] >= 0x20 && p[k] < 0x7F) ++k;
    return k;
}

}  // namespace dettagli

// The commonest shape of all, "ESC [ 1;34 m": digits and semicolons only, every parameter present, a final byte
// other than 'h' (which may start a synchronized update) right after. Answers 0 for anything else.
template <class R>
std::size_t Analizzatore::csi_semplice(R& ricevitore, const std::uint8_t* p, std::size_t n) {
    std::uint16_t valori[Parametri::massimo];
    // "ESC [ 0 m", the reset that closes every coloured word, spared the digit loop.
    if (p[2] == '0' && n > 3 && p[3] == 'm') {
        ricevitore.sgr(nullptr, 0);  // the same as "ESC [ m"
        return 4;
    }
    // One pass over the bytes: a digit adds to the open parameter, a semicolon closes it (an empty one is left to
    // the general path, as is any byte that is neither).
    std::size_t quanti = 0;
    std::uint32_t v = 0;
    bool cifra = false;  // the byte before was a digit
    for (std::size_t k = 2; k < n; ++k) {
        const std::uint8_t b = p[k];
        if (static_cast<std::uint8_t>(b - '0') < 10) {
            v = std::min<std::uint32_t>(v * 10u + (b - '0'), 0xFFFF);
            cifra = true;
            continue;
        }
        if (b == ';') {
            if (!cifra || quanti + 1 >= Parametri::massimo) return 0;
            valori[quanti++] = static_cast<std::uint16_t>(v);
            v = 0;
            cifra = false;
            continue;
        }
        if (b < 0x40 || b > 0x7E || b == 'h' || (!cifra && k > 2)) return 0;
        if (cifra) valori[quanti++] = static_cast<std::uint16_t>(v);
        if (b == 'm') {
            ricevitore.sgr(valori, quanti);
            return k + 1;
        }
        parametri_.imposta(valori, quanti);
        n_intermedi_ = 0;
        intermedi_troppi_ = false;
        ricevitore.csi(parametri_, std::string_view(), b);
        return k + 1;
    }
    return 0;
}

// The ground state's fast path: a run of printable ASCII goes to the receiver in one call, complete, well-formed
// multi-byte characters are decoded here, and so are C0 controls and plain CSI sequences; anything else takes the
// state machine.
template <class R>
std::size_t Analizzatore::terra(R& ricevitore, const std::uint8_t* p, std::size_t n) {
    std::size_t k = 0;
    char32_t caratteri[256];
    std::size_t decodificati = 0;
    auto consegna = [&] {
        if (decodificati > 0) ricevitore.stampa_caratteri(caratteri, decodificati);
        decodificati = 0;
    };
    while (k < n) {
        const std::uint8_t b = p[k];
        // The plain CSI sequences between coloured words and line ends stay in this loop: nothing they do can
        // leave the ground state.
        if (b == dettagli::ESC) {
            consegna();
            std::size_t usati = n - k >= 3 && p[k + 1] == '[' ? csi_semplice(ricevitore, p + k, n - k) : 0;
            if (usati == 0) break;
            k += usati;
            continue;
        }
        if (b >= 0x20 && b < 0x7F) {
            consegna();
            std::size_t fine = dettagli::fine_ascii(p, k + 1, n);
            ricevitore.stampa_ascii(p + k, fine - k);
            k = fine;
            continue;
        }
        if (b < 0x20) {
            consegna();
            ricevitore.esegui(b);
            ++k;
            continue;
        }
        if (b < 0xC2 || b > 0xF4) break;
        // Three-byte characters whose lead byte puts no extra bound on the next (CJK, most symbols).
        if (b >= 0xE1 && b <= 0xEF && b != 0xED && k + 3 <= n && (p[k + 1] & 0xC0) == 0x80 &&
            (p[k + 2] & 0xC0) == 0x80) {
            caratteri[decodificati++] = char32_t(b & 0x0F) << 12 | char32_t(p[k + 1] & 0x3F) << 6 | (p[k + 2] & 0x3F);
            if (decodificati == std::size(caratteri)) consegna();
            k += 3;
            continue;
        }
        std::size_t lunghezza = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        if (k + lunghezza > n) break;
        std::uint8_t minimo = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
        std::uint8_t massimo = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;
        if (p[k + 1] < minimo || p[k + 1] > massimo) break;
        char32_t c = b & (lunghezza == 2 ? 0x1F : lunghezza == 3 ? 0x0F : 0x07);
        bool valido = true;
        for (std::size_t j = 1; j < lunghezza; ++j) {
            if (j > 1 && (p[k + j] < 0x80 || p[k + j] > 0xBF)) valido = false;
            c = (c << 6) | (p[k + j] & 0x3F);
        }
        if (!valido) break;
        caratteri[decodificati++] = c;
        if (decodificati == std::size(caratteri)) consegna();
        k += lunghezza;
    }
    consegna();
    return k;
}

}  // namespace tessivar::terminale
