// Any bytes read whole and read one byte at a time must leave the same screen, history and cursor: the fast
// paths of ordinary output against the state machine alone.
#include "motori/terminale/terminale.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace tessivar::terminale;

namespace {

std::vector<std::uint32_t> stato(Terminale& t) {
    std::vector<std::uint32_t> v;
    auto storia = static_cast<std::int32_t>(t.emulatore().righe_storia());
    t.scorri_vista(storia);
    for (std::int32_t cima = storia; cima >= 0; cima -= t.righe()) {
        for (const auto& r : t.tutte_le_righe()) {
            for (const auto& c : r.celle) v.insert(v.end(), c.begin(), c.end());
            for (const auto& e : r.extra) {
                v.push_back(e.colonna);
                v.insert(v.end(), e.testo.begin(), e.testo.end());
            }
        }
        t.scorri_vista(-static_cast<std::int32_t>(t.righe()));
    }
    v.push_back(t.emulatore().cursore_riga());
    v.push_back(t.emulatore().cursore_colonna());
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dati, std::size_t n) {
    if (n < 2) return 0;
    auto colonne = static_cast<std::uint16_t>(2 + dati[0] % 30), righe = static_cast<std::uint16_t>(1 + dati[1] % 8);
    auto intero = nuovo_terminale(colonne, righe, 20, Rgb{}, Rgb{});
    auto a_byte = nuovo_terminale(colonne, righe, 20, Rgb{}, Rgb{});
    const std::uint8_t pen[] = {'X'};
    intero.alimenta(std::span(dati + 2, n - 2));
    intero.alimenta(pen);
    for (std::size_t i = 2; i < n; ++i) a_byte.alimenta(std::span(dati + i, 1));
    a_byte.alimenta(pen);
    if (stato(intero) != stato(a_byte)) std::abort();
    return 0;
}
