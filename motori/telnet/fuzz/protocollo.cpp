// The Telnet engine on any bytes: the first byte picks where the input is cut in two and whether the opening was
// sent; both halves go through the receiver and the encoder. The engine must never fail or overrun, and its
// subnegotiation body never exceeds its bound.
#include "motori/telnet/protocollo.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dati, std::size_t n) {
    using namespace tessivar::telnet;
    if (n == 0) return 0;
    StatoTelnet s(std::uint16_t(n), 255);
    if (dati[0] & 1) (void)negoziazione_iniziale(s);
    std::span<const std::uint8_t> resto(dati + 1, n - 1);
    const std::size_t taglio = resto.empty() ? 0 : dati[0] % (resto.size() + 1);
    std::vector<std::uint8_t> repliche;
    auto a = elabora_telnet(s, resto.first(taglio), repliche);
    auto b = elabora_telnet(s, resto.subspan(taglio), repliche);
    if (a.size() + b.size() > resto.size() || s.sottonegoziazione.size() > limite_sottonegoziazione) std::abort();
    invia_naws(s, repliche);
    bool cr = dati[0] & 2;
    auto c = codifica_uscita(resto.first(taglio), cr, dati[0] & 4);
    auto d = codifica_uscita(resto.subspan(taglio), cr, dati[0] & 4);
    if (c.size() + d.size() > 2 * resto.size()) std::abort();
    return 0;
}
