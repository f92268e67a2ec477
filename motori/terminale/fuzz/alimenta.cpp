// Any bytes from the remote side, cut into chunks, with resizes, view scrolling and snapshots in between: the
// model must neither crash nor leak nor read outside its grid.
#include "motori/terminale/terminale.hpp"

#include <cstddef>
#include <cstdint>

using namespace tessivar::terminale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dati, std::size_t n) {
    if (n < 3) return 0;
    auto t = nuovo_terminale(dati[0] % 40, dati[1] % 12, 50, Rgb{1, 2, 3}, Rgb{4, 5, 6});
    std::size_t i = 2;
    while (i < n) {
        // A control byte says what comes next: a chunk of output, a resize or a scroll.
        std::uint8_t comando = dati[i++];
        std::size_t lunghezza = std::min<std::size_t>(n - i, 1 + (comando >> 2) * 4);
        switch (comando & 3) {
        case 0:
        case 1:
            t.alimenta(std::span(dati + i, lunghezza));
            i += lunghezza;
            break;
        case 2:
            if (i + 1 < n) {
                auto c = std::uint16_t(std::max(2, dati[i] % 60));
                auto r = std::uint16_t(std::max(1, dati[i + 1] % 20));
                t.ridimensiona(c, r, 0x00120009);
                i += 2;
            }
            break;
        default:
            t.scorri_vista(static_cast<std::int8_t>(comando) / 4);
            break;
        }
        for (const auto& r : t.righe_cambiate()) (void)r;
        (void)t.prendi_risposte();
        t.prendi_eventi();
    }
    for (const auto& r : t.tutte_le_righe()) (void)r;
    return 0;
}
