/*
 * Packs one screen frame into the short form the page's bridge unpacks. The input is walked once,
 * row by row, with every size checked before its bytes are read, while output is appended to a
 * buffer that may already hold earlier frames. Any mismatch cuts that buffer back to its starting
 * length and answers false, so the caller can send the frame unpacked.
 */
#include "guscio/frame_compatto.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace tessivar::guscio {

namespace {

constexpr std::size_t testa = 20;
// 256 and 257 stand for the default foreground and background. Each row starts from this cell
// again, so no row depends on the one above.
constexpr std::array<std::uint32_t, 4> prima_cella{' ', 256, 257, 0};

std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t u32(const std::uint8_t* p) { return u16(p) | std::uint32_t(u16(p + 2)) << 16; }

// Low seven bits go first, with the top bit set while more follow: 300 becomes 0xAC 0x02.
void metti_varint(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (; v >= 0x80; v >>= 7) b.push_back(static_cast<std::uint8_t>(v | 0x80));
    b.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

bool compatta_frame(const std::vector<std::uint8_t>& frame, std::vector<std::uint8_t>& uscita) {
    if (frame.size() < testa || frame[0] != 1) return false;
    const std::size_t colonne = u16(&frame[4]);
    const std::size_t righe = u16(&frame[12]);
    const std::size_t inizio = uscita.size();
    const auto rinuncia = [&] {
        uscita.resize(inizio);
        return false;
    };
    // Grown by doubling: frames that gather in one body are not copied over and over.
    const std::size_t serve = inizio + 4 + testa + righe * (4 + colonne * 2);
    if (uscita.capacity() < serve) uscita.reserve(std::max(2 * uscita.capacity(), serve));
    for (int i = 0; i < 4; ++i) uscita.push_back(static_cast<std::uint8_t>(frame.size() >> (8 * i)));
    uscita.insert(uscita.end(), frame.begin(), frame.begin() + testa);
    std::size_t p = testa;
    for (std::size_t r = 0; r < righe; ++r) {
        // Covers the row's four leading bytes and all its cells, so the reads below up to the
        // extras need no check of their own.
        if (p + 4 + colonne * 16 > frame.size()) return rinuncia();
        const std::size_t extra = u16(&frame[p + 2]);
        uscita.insert(uscita.end(), frame.begin() + p, frame.begin() + p + 4);
        p += 4;
        auto prima = prima_cella;
        for (std::size_t x = 0; x < colonne;) {
            std::array<std::uint32_t, 4> cella;
            for (int k = 0; k < 4; ++k) cella[k] = u32(&frame[p + 16 * x + 4 * k]);
            std::size_t ripetute = 0;
            // The count must fit four bits, so a group spans at most 16 cells: a row of 80 default
            // spaces becomes five bytes of 0xF0.
            while (ripetute < 15 && x + 1 + ripetute < colonne &&
                   std::memcmp(&frame[p + 16 * x], &frame[p + 16 * (x + 1 + ripetute)], 16) == 0)
                ++ripetute;
            std::uint8_t controllo = static_cast<std::uint8_t>(ripetute << 4);
            for (int k = 0; k < 4; ++k)
                if (cella[k] != prima[k]) controllo |= static_cast<std::uint8_t>(1 << k);
            uscita.push_back(controllo);
            for (int k = 0; k < 4; ++k)
                if (controllo & (1 << k)) metti_varint(uscita, cella[k]);
            prima = cella;
            x += 1 + ripetute;
        }
        p += colonne * 16;
        const std::size_t inizio_extra = p;
        for (std::size_t e = 0; e < extra; ++e) {
            if (p + 4 > frame.size()) return rinuncia();
            // An extra is four bytes plus the payload length held in its last two; the next check
            // catches a length that runs past the end.
            p += 4 + u16(&frame[p + 2]);
            if (p > frame.size()) return rinuncia();
        }
        uscita.insert(uscita.end(), frame.begin() + inizio_extra, frame.begin() + p);
    }
    // Leftover bytes also mean that this is no whole frame.
    if (p != frame.size()) return rinuncia();
    return true;
}

}  // namespace tessivar::guscio
