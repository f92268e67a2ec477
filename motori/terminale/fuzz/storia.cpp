// Any cells, zero-width characters and soft wraps pushed into the history come back the same, whether read for the
// view or taken back onto the screen, across the ring's wrap.
#include "motori/terminale/storia.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>

using namespace tessivar::terminale;

namespace {

// The expected copy of one history line. Entries in `extra` are in ascending column order, at most
// one per column, because marks are only added to the last cell.
struct Linea {
    std::vector<Cella> celle;
    std::vector<Extra> extra;
    bool a_capo = false;
};

void confronta(const Linea& l, const std::vector<Cella>& celle, const std::vector<Extra>& extra, bool a_capo) {
    if (celle != l.celle || extra != l.extra || a_capo != l.a_capo) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* d, std::size_t n) {
    // Small, so that short inputs wrap the ring: the ninth line pushed already drops the oldest.
    constexpr std::size_t capacita = 8;
    Storia s(capacita);
    std::deque<Linea> attese;
    Linea l;
    RigaLetta letta;
    // Records of five bytes: what comes, then its values.
    for (std::size_t i = 0; i + 5 <= n; i += 5) {
        const std::uint8_t* r = d + i;
        const std::uint32_t bmp = std::uint32_t(r[1]) << 8 | r[2];
        switch (r[0] % 8) {
        case 0: {
            // The switch uses only the low three bits, so bit 3 is free to carry the soft wrap: 0
            // pushes an unwrapped line, 8 a wrapped one.
            l.a_capo = r[0] & 8;
            // Copies go in and `l` keeps the originals to compare with; the loop below requires
            // `aggiungi` to leave every remaining cell of the vector at its default.
            auto celle = l.celle;
            auto extra = l.extra.empty() ? nullptr : std::make_unique<std::vector<Extra>>(l.extra);
            s.aggiungi(celle, std::move(extra), l.a_capo);
            for (const auto& c : celle)
                if (c != Cella{}) std::abort();
            attese.push_back(std::move(l));
            // Drops the oldest line as the ring does, so index k means the same line in both.
            if (attese.size() > capacita) attese.pop_front();
            l = Linea{};
            s.leggi(s.size() - 1, letta);
            confronta(attese.back(), letta.celle, letta.extra, letta.a_capo);
            break;
        }
        case 1:
        case 2:
        case 3: l.celle.push_back(Cella{r[1] & 0x7Fu, r[2]}); break;
        case 4: l.celle.push_back(Cella{bmp, r[3]}); break;
        case 5:
            l.celle.push_back(Cella{bmp | Cella::largo, r[3]});
            l.celle.push_back(Cella{' ' | Cella::spaziatore, r[4]});
            break;
        case 6: {
            std::uint32_t v;
            // All 32 bits come from the input, flag bits included, so wide and spacer marks can
            // turn up unpaired.
            std::memcpy(&v, r + 1, 4);
            l.celle.push_back(Cella{v, r[0]});
            break;
        }
        default:
            if (l.celle.empty()) break;
            // A zero-width character belongs to the last cell, and successive ones share its
            // entry. Bytes 7, 3, 1, 0 add U+0301.
            const auto colonna = static_cast<std::uint16_t>(l.celle.size() - 1);
            if (l.extra.empty() || l.extra.back().colonna != colonna) l.extra.push_back(Extra{colonna, {}});
            l.extra.back().testo.push_back(bmp | std::uint32_t(r[3] & 0x1F) << 16);
            break;
        }
    }
    for (std::size_t k = 0; k < attese.size(); ++k) {
        s.leggi(k, letta);
        confronta(attese[k], letta.celle, letta.extra, letta.a_capo);
    }
    // Lines come back newest first, so the expected ones are taken from the back.
    while (!attese.empty()) {
        std::vector<Cella> celle;
        std::unique_ptr<std::vector<Extra>> extra;
        bool a_capo = false;
        s.togli_ultima(celle, extra, a_capo);
        // A null `extra` counts as an empty list.
        confronta(attese.back(), celle, extra ? *extra : std::vector<Extra>{}, a_capo);
        attese.pop_back();
    }
    return 0;
}
