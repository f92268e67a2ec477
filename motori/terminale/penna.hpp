#pragma once
// What SGR controls do to the pen (the style new cells take), as pure functions of a `Stile`: the parameters of
// one "ESC [ ... m" applied one control after the other. Shared by the general CSI path and the ground state's
// fast path, which reads plain parameters only.
#include "motori/terminale/emulatore.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace tessivar::terminale {

// Plain parameters read as `Parametri` are: none of them is a sub-parameter.
struct ParametriPiani {
    const std::uint16_t* valori;
    std::size_t n;
    std::size_t size() const { return n; }
    bool empty() const { return n == 0; }
    std::uint16_t operator[](std::size_t i) const { return i < n ? valori[i] : 0; }
    static constexpr bool sotto(std::size_t) { return false; }
};

// What one SGR control does, as masks so that applying it takes no branch: the attribute bits it takes away and
// puts on, and for each colour the bits it keeps and the value it adds (a control that sets a colour keeps none).
struct EffettoSgr {
    std::uint16_t togli = 0, metti = 0;
    std::uint32_t tieni_testo = 0xFFFFFFFF, testo = 0, tieni_sfondo = 0xFFFFFFFF, sfondo = 0;
};

// The controls that take no further parameters; 38, 48, 58, and 4 with a kind are read apart.
inline constexpr std::array<EffettoSgr, 108> effetti_sgr = [] {
    using namespace attributo;
    std::array<EffettoSgr, 108> t{};
    auto metti = [&](unsigned v, std::uint16_t bit) { t[v].metti = bit; };
    auto togli = [&](unsigned v, std::uint16_t bit) { t[v].togli = bit; };
    auto testo = [&](unsigned v, std::uint32_t c) { t[v].tieni_testo = 0, t[v].testo = c; };
    auto sfondo = [&](unsigned v, std::uint32_t c) { t[v].tieni_sfondo = 0, t[v].sfondo = c; };
    t[0].togli = 0xFFFF;
    testo(0, colore::testo);
    sfondo(0, colore::sfondo);
    metti(1, grassetto);
    metti(2, attenuato);
    metti(3, corsivo);
    togli(4, sottolineature);
    metti(4, sottolineato);
    metti(7, inverso);
    metti(8, nascosto);
    metti(9, barrato);
    togli(21, sottolineature);
    metti(21, sottolineato_doppio);
    togli(22, grassetto | attenuato);
    togli(23, corsivo);
    togli(24, sottolineature);
    togli(27, inverso);
    togli(28, nascosto);
    togli(29, barrato);
    testo(39, colore::testo);
    sfondo(49, colore::sfondo);
    for (unsigned i = 0; i < 8; ++i) {
        testo(30 + i, i);
        sfondo(40 + i, i);
        testo(90 + i, 8 + i);
        sfondo(100 + i, 8 + i);
    }
    return t;
}();

// One colour after 38, 48 or 58: "5;i", "2;r;g;b" or their colon forms ("2::r:g:b" with a colour space).
// Answers how many parameters after i it used.
template <class P>
std::size_t sgr_colore(const P& p, std::size_t i, std::uint32_t& destinazione) {
    bool colon = p.sotto(i + 1);
    std::size_t j = i + 1;
    if (j >= p.size()) return 0;
    if (p[j] == 5 && j + 1 < p.size()) {
        destinazione = colore::tavolozza(static_cast<std::uint8_t>(std::min<std::uint16_t>(p[j + 1], 255)));
        return 2;
    }
    if (p[j] == 2) {
        std::size_t k = j + 1;
        if (colon) {
            std::size_t sotto = 0;
            while (k + sotto < p.size() && p.sotto(k + sotto)) ++sotto;
            if (sotto >= 4) ++k;  // the colour-space id
        }
        if (k + 2 >= p.size()) return p.size() - 1 - i;  // incomplete: the rest is consumed
        auto c = [&](std::size_t x) { return static_cast<std::uint8_t>(std::min<std::uint16_t>(p[x], 255)); };
        destinazione = colore::diretto(c(k), c(k + 1), c(k + 2));
        return k + 2 - i;
    }
    return 1;
}

template <class P>
[[gnu::always_inline]] inline void applica_sgr(Stile& penna, const P& p) {
    using namespace attributo;
    if (p.empty()) {
        penna = Stile{};
        return;
    }
    for (std::size_t i = 0; i < p.size(); ++i) {
        unsigned v = p[i];
        if (v == 38) {
            i += sgr_colore(p, i, penna.testo);
        } else if (v == 48) {
            i += sgr_colore(p, i, penna.sfondo);
        } else if (v == 58) {
            std::uint32_t ignorato = 0;  // underline colours are not carried
            i += sgr_colore(p, i, ignorato);
        } else if (v == 4 && p.sotto(i + 1)) {
            constexpr std::uint16_t tipi[] = {0, sottolineato, sottolineato_doppio, sottolineato_ondulato,
                                              sottolineato_punti, sottolineato_tratti};
            unsigned tipo = p[++i];
            auto tipo_bit = tipo < 6 ? tipi[tipo] : std::uint16_t{0};
            penna.attributi = static_cast<std::uint16_t>((penna.attributi & ~sottolineature) | tipo_bit);
        } else if (v < effetti_sgr.size()) {
            const EffettoSgr& e = effetti_sgr[v];
            penna.attributi = static_cast<std::uint16_t>((penna.attributi & ~e.togli) | e.metti);
            penna.testo = (penna.testo & e.tieni_testo) | e.testo;
            penna.sfondo = (penna.sfondo & e.tieni_sfondo) | e.sfondo;
        }
        while (p.sotto(i + 1)) ++i;  // sub-parameters of a control that takes none
    }
}

}  // namespace tessivar::terminale
