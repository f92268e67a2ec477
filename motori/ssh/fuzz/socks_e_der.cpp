// Outside input of the forwards and of an outside signer: any bytes as a SOCKS5 client's negotiation, fed in pieces
// no larger than asked for, and as a signer's DER signature. Both must answer, never read past what they were given,
// and never ask for more than one field's bytes.
#include "motori/ssh/chiave_chip.hpp"
#include "motori/ssh/socks.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dati, std::size_t dimensione) {
    const std::span<const std::uint8_t> ingresso(dati, dimensione);
    (void)tessivar::ssh::firma_der_in_ssh(ingresso);
    tessivar::ssh::interno::NegoziazioneSocks negoziazione;
    using Stato = tessivar::ssh::interno::NegoziazioneSocks::Stato;
    std::size_t pos = 0;
    // The first byte sets the piece size, as a client's sends would split the stream.
    const std::size_t pezzo = dimensione ? (dati[0] % 7) + 1 : 1;
    while (pos < dimensione) {
        const std::size_t mancanti = negoziazione.mancanti();
        if (mancanti == 0 || mancanti > 255) std::abort();
        const std::size_t quanti = std::min({pezzo, mancanti, dimensione - pos});
        const auto passo = negoziazione.alimenta(ingresso.subspan(pos, quanti));
        pos += quanti;
        if (passo.stato != Stato::Leggi) break;
    }
    return 0;
}
