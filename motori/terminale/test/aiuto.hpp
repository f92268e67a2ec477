#pragma once
// Small readers of the model's state for the tests: a view line as text, a whole screen as text.
#include "motori/terminale/terminale.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace tessivar::terminale::prova {

inline Terminale crea(std::uint16_t colonne, std::uint16_t righe, std::size_t storia = 100) {
    return nuovo_terminale(colonne, righe, storia, Rgb{0xE6, 0xE6, 0xE6}, Rgb{0x10, 0x12, 0x16});
}

inline void scrivi(Terminale& t, std::string_view s) {
    t.alimenta(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

inline void ridimensiona(Terminale& t, std::uint16_t colonne, std::uint16_t righe) {
    t.ridimensiona(colonne, righe);
}

// The line as text: spacers left out, zero-width characters after their cell, trailing blanks trimmed.
inline std::string testo_riga(const Terminale& t, std::uint16_t y) {
    auto r = t.riga_schermo(y);
    std::string s;
    std::size_t e = 0;
    for (std::size_t c = 0; c < r.celle.size(); ++c) {
        if (r.celle[c][3] & attributo::spaziatore) continue;
        s += testo_extra(std::u32string(1, static_cast<char32_t>(r.celle[c][0])));
        while (e < r.extra.size() && r.extra[e].colonna == c) s += r.extra[e++].testo;
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// A recording of real output, from test/registrazioni.
inline std::string registrazione(const std::string& nome) {
    std::ifstream f(std::filesystem::path(TESSIVAR_REGISTRAZIONI) / (nome + ".bin"), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline std::string testo_schermo(const Terminale& t) {
    std::string s;
    for (std::uint16_t y = 0; y < t.righe(); ++y) s += testo_riga(t, y) + "|";
    return s;
}

}  // namespace tessivar::terminale::prova
