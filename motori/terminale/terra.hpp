#pragma once
// The ground state's fast path of the parser, as templates over the receiver's type: the generic parser
// instantiates them for `Ricevitore` (virtual calls), and a receiver of known type for itself (see
// `Ricevitore::terra`), so that the calls ordinary output makes are bound, and inlined where they are defined.
#include "motori/terminale/analizzatore.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessivar::terminale {

namespace dettagli {

inline constexpr std::uint8_t ESC = 0x1B;

// The end of the run of printable ASCII (0x20 to 0x7E) that starts at k. Past the last sixteen bytes (or without
// SSE2), eight bytes are checked at a time: a byte below 0x20 borrows into its top bit when 0x20 is taken away, one
// at 0x7F or above has or gains it when 1 is added. A borrow or carry that spills into the next byte comes only from
// a byte that is itself out of range.
inline std::size_t fine_ascii(const std::uint8_t* p, std::size_t k, std::size_t n) {
#if defined(__SSE2__)
    // Sixteen bytes at a time where the input allows: as signed bytes, printable ASCII is above 0x1F and below
    // 0x7F, and every byte from 0x80 up is negative.
    while (k + 16 <= n) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
        const __m128i dentro =
            _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(0x1F)), _mm_cmplt_epi8(x, _mm_set1_epi8(0x7F)));
        if (const auto fuori = static_cast<std::uint32_t>(_mm_movemask_epi8(dentro)) ^ 0xFFFFu)
            return k + static_cast<std::size_t>(std::countr_zero(fuori));
        k += 16;
    }
#endif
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

// The parameters of a plain CSI sequence from the 16 bytes after "ESC [", read without a loop over the bytes: masks
// give the digits and the semicolons, and each parameter of one to four digits is turned into its value at once.
// Answers how many bytes the parameters take (the final byte follows), or -1 when the sequence is not plain, does not
// end within the 16 bytes, or has a parameter longer than four digits; the caller then reads it byte by byte. Reads
// up to 19 bytes.
#if defined(__SSE2__)
inline int parametri_piani(const std::uint8_t* p, std::uint16_t* valori, std::size_t& quanti) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i meno_zero = _mm_xor_si128(_mm_sub_epi8(x, _mm_set1_epi8('0')), _mm_set1_epi8(-128));
    const __m128i cifra = _mm_cmplt_epi8(meno_zero, _mm_set1_epi8(-128 + 10));
    const auto cifre = static_cast<std::uint32_t>(_mm_movemask_epi8(cifra));
    const auto punti = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(';'))));
    const std::uint32_t altro = ~(cifre | punti);  // bit 16 and up are always set
    const int fine = std::countr_zero(altro);
    if (fine == 16) return -1;
    quanti = 0;
    if (fine == 0) return 0;
    // An empty parameter (a leading, doubled or trailing semicolon) goes to the general path.
    const std::uint32_t p_punti = punti & ((1u << fine) - 1);
    if (p_punti & (p_punti >> 1 | 1u | 1u << (fine - 1))) return -1;
    std::uint32_t separatori = p_punti | 1u << fine;
    int inizio = 0;
    for (;;) {
        const int e = std::countr_zero(separatori);
        const int lunghezza = e - inizio;
        if (lunghezza > 4) return -1;
        // The four bytes from the parameter's first digit, moved up so that its last digit is the highest byte and
        // the places before its first count as zeros; the bytes after it fall off the top.
        std::uint32_t w;
        std::memcpy(&w, p + inizio, 4);
        const int spostamento = 8 * (4 - lunghezza);
        w = (w << spostamento) - (0x30303030u << spostamento);
        w = (w * 10 + (w >> 8)) & 0x00FF00FFu;
        w = (w * 100 + (w >> 16)) & 0xFFFFu;
        valori[quanti++] = static_cast<std::uint16_t>(w);
        if (e == fine) return fine;
        inizio = e + 1;
        separatori &= separatori - 1;
    }
}

// The parameter bytes of an SGR ("ESC [ 01;34 m") in the 16 bytes after "ESC [", as one word (the bytes in order
// from the lowest, the rest zero: digits and semicolons are never zero, so the word tells the list), when they are
// at most eight digits and semicolons and 'm' follows; 0 for anything else. Reads up to 16 bytes.
inline std::uint64_t testo_sgr(const std::uint8_t* p) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i meno_zero = _mm_xor_si128(_mm_sub_epi8(x, _mm_set1_epi8('0')), _mm_set1_epi8(-128));
    const __m128i dentro = _mm_or_si128(_mm_cmplt_epi8(meno_zero, _mm_set1_epi8(-128 + 10)),
                                        _mm_cmpeq_epi8(x, _mm_set1_epi8(';')));
    const int fine = std::countr_zero(~static_cast<std::uint32_t>(_mm_movemask_epi8(dentro)));
    if (static_cast<unsigned>(fine - 1) > 7u || p[fine] != 'm') return 0;
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const int fuori = 64 - 8 * fine;
    return w << fuori >> fuori;
}
#endif

}  // namespace dettagli

#if defined(__SSE2__)
// Coloured output repeats a few lists: a receiver that knows the list by its bytes is spared reading it. Answers the
// bytes of the sequence at `p` ("ESC [ ... m", at least 21 bytes readable), or 0 when the receiver does not know it;
// it is then handed this same sequence next, as `sgr` or as `csi`, however it is read.
template <class R>
[[gnu::always_inline]] inline std::size_t sgr_conosciuto(R& ricevitore, const std::uint8_t* p) {
    if (const std::uint64_t testo = dettagli::testo_sgr(p + 2); testo != 0 && ricevitore.sgr_subito(testo))
        return 2 + static_cast<std::size_t>((71 - std::countl_zero(testo)) / 8) + 1;  // its bytes, then 'm'
    return 0;
}
#endif

// The commonest shape of all, "ESC [ 1;34 m": digits and semicolons only, every parameter present, a final byte
// other than 'h' (which may start a synchronized update) right after. Answers 0 for anything else.
template <class R>
[[gnu::always_inline]] inline std::size_t Analizzatore::csi_semplice(R& ricevitore, const std::uint8_t* p,
                                                                      std::size_t n) {
    std::uint16_t valori[Parametri::massimo];
    std::size_t quanti = 0;
    // The final byte, at k, after the parameters have been read.
    auto esegui = [&](std::size_t k) -> std::size_t {
        const std::uint8_t b = p[k];
        if (b < 0x40 || b > 0x7E || b == 'h') return 0;
        if (b == 'm') {
            ricevitore.sgr(valori, quanti);
            return k + 1;
        }
        parametri_.imposta(valori, quanti);
        n_intermedi_ = 0;
        intermedi_troppi_ = false;
        ricevitore.csi(parametri_, std::string_view(), b);
        return k + 1;
    };
#if defined(__SSE2__)
    if (n >= 2 + 19) {
        if (const std::size_t usati = sgr_conosciuto(ricevitore, p)) return usati;
        const int lunghezza = dettagli::parametri_piani(p + 2, valori, quanti);
        if (lunghezza >= 0) return esegui(2 + static_cast<std::size_t>(lunghezza));
        quanti = 0;
    }
#endif
    // One pass over the bytes: a digit adds to the open parameter, a semicolon closes it (an empty one is left to
    // the general path, as is any byte that is neither).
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
        if (!cifra && k > 2) return 0;
        if (cifra) valori[quanti++] = static_cast<std::uint16_t>(v);
        return esegui(k);
    }
    return 0;
}

// The ground state's fast path: a run of printable ASCII goes to the receiver in one call, complete, well-formed
// multi-byte characters are decoded here, and so are C0 controls and plain CSI sequences; anything else takes the
// state machine.
template <class R>
std::size_t Analizzatore::terra(R& ricevitore, const std::uint8_t* p, std::size_t n) {
    std::size_t k = 0;
    while (k < n) {
        const std::uint8_t b = p[k];
        // The plain CSI sequences between coloured words and line ends stay in this loop: nothing they do can
        // leave the ground state.
        if (b == dettagli::ESC) {
            // "ESC [ 0 m", the reset that closes every coloured word, is spared the parameter reader.
            if (n - k >= 4 && std::memcmp(p + k, "\x1b[0m", 4) == 0) {
                ricevitore.sgr(nullptr, 0);  // the same as "ESC [ m"
                k += 4;
#if defined(__SSE2__)
                // Most often the pen is set again at once, from the default pen the reset left.
                if (n - k >= 2 + 19 && p[k] == dettagli::ESC && p[k + 1] == '[') k += sgr_conosciuto(ricevitore, p + k);
#endif
                continue;
            }
            std::size_t usati = n - k >= 3 && p[k + 1] == '[' ? csi_semplice(ricevitore, p + k, n - k) : 0;
            if (usati == 0) return k;
            k += usati;
            continue;
        }
        if (b >= 0x20 && b < 0x7F) {
            std::size_t fine = dettagli::fine_ascii(p, k + 1, n);
            if (!ricevitore.stampa_ascii_subito(p + k, fine - k)) ricevitore.stampa_ascii(p + k, fine - k);
            k = fine;
            continue;
        }
        if (b < 0x20) {
            if (!ricevitore.esegui_subito(b)) ricevitore.esegui(b);
            ++k;
            continue;
        }
        // DEL, a stray continuation byte or a broken character: none is taken here.
        const std::size_t fine = multibyte(ricevitore, p, k, n);
        if (fine == k) return k;
        k = fine;
    }
    return k;
}

// A run of complete, well-formed multi-byte characters from k, decoded and handed over together. Answers where the
// run ends: at an ASCII byte, at the end of the input, or at a byte the state machine must see.
template <class R>
std::size_t Analizzatore::multibyte(R& ricevitore, const std::uint8_t* p, std::size_t k, std::size_t n) {
    char32_t caratteri[256];
    std::size_t decodificati = 0;
    while (k < n) {
        const std::uint8_t b = p[k];
        if (b < 0xC2 || b > 0xF4) break;
        if (decodificati == std::size(caratteri)) {
            ricevitore.stampa_caratteri(caratteri, decodificati);
            decodificati = 0;
        }
        // Three-byte characters whose lead byte puts no extra bound on the next (CJK, most symbols): the lead byte's
        // and both continuation bytes' marks are checked at once.
        if constexpr (std::endian::native == std::endian::little) {
            std::uint32_t w;
            if (k + 4 <= n && (std::memcpy(&w, p + k, 4), (w & 0xC0C0F0u) == 0x8080E0u) && b != 0xE0 && b != 0xED) {
                caratteri[decodificati++] = (w & 0x0F) << 12 | (w >> 2 & 0xFC0) | (w >> 16 & 0x3F);
                k += 3;
                continue;
            }
        }
        if (b >= 0xE1 && b <= 0xEF && b != 0xED && k + 3 <= n && (p[k + 1] & 0xC0) == 0x80 &&
            (p[k + 2] & 0xC0) == 0x80) {
            caratteri[decodificati++] = char32_t(b & 0x0F) << 12 | char32_t(p[k + 1] & 0x3F) << 6 | (p[k + 2] & 0x3F);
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
        k += lunghezza;
    }
    if (decodificati > 0) ricevitore.stampa_caratteri(caratteri, decodificati);
    return k;
}

}  // namespace tessivar::terminale
