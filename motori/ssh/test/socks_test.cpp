/*
 * Tests the SOCKS5 negotiation as a pure state machine, with no socket: bytes go in through
 * `alimenta`, and each step answers a state and any reply to send. The helper stops feeding as
 * soon as the state is no longer `Leggi`, so the tests also see where the exchange ends and that
 * `mancanti` asks for at least one byte until then.
 */
#include "motori/ssh/socks.hpp"

#include <gtest/gtest.h>

namespace tessivar::ssh::interno {
namespace {

using V = std::vector<std::uint8_t>;
using Stato = NegoziazioneSocks::Stato;

// Feeds the whole exchange one byte at a time, as a slow client would; answers the last step and every reply sent.
std::pair<NegoziazioneSocks::Passo, V> negozia(NegoziazioneSocks& n, const V& invio) {
    NegoziazioneSocks::Passo passo;
    V risposte;
    for (std::size_t i = 0; i < invio.size() && passo.stato == Stato::Leggi; ++i) {
        EXPECT_GE(n.mancanti(), 1u);
        passo = n.alimenta(std::span(invio).subspan(i, 1));
        risposte.insert(risposte.end(), passo.risposta.begin(), passo.risposta.end());
    }
    return {passo, risposte};
}

TEST(NegoziazioneSocks, DestinazioniPerTipoDiIndirizzo) {
    struct Caso {
        V invio;
        std::string host;
        std::uint16_t porta;
    };
    // Ports are big-endian, so 0x1F 0x90 is 8080. In the third case 0xFF and the lone lead byte
    // 0xC3 each become U+FFFD; the fourth shows that an empty name is passed on as it is.
    const std::vector<Caso> casi = {
        {{5, 1, 0, 5, 1, 0, 1, 10, 0, 0, 7, 0x1F, 0x90}, "10.0.0.7", 8080},
        {{5, 1, 0, 5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 22}, "2001:db8::1", 22},
        {{5, 1, 0, 5, 1, 0, 3, 4, 'h', 0xFF, 0xC3, 'z', 0, 80}, "h\xEF\xBF\xBD\xEF\xBF\xBDz", 80},
        {{5, 1, 0, 5, 1, 0, 3, 0, 0, 80}, "", 80},
    };
    for (const auto& c : casi) {
        NegoziazioneSocks n;
        auto [passo, risposte] = negozia(n, c.invio);
        EXPECT_EQ(passo.stato, Stato::Connetti);
        EXPECT_EQ(risposte, risposta_socks::metodo_accettato);
        EXPECT_EQ(n.host(), c.host);
        EXPECT_EQ(n.porta(), c.porta);
        EXPECT_EQ(n.mancanti(), 0u);
    }
}

TEST(NegoziazioneSocks, NonChiedeMaiOltreIlCampoSeguente) {
    NegoziazioneSocks n;
    EXPECT_EQ(n.mancanti(), 2u);
    // Three bytes where two were asked for end the negotiation.
    const V troppo = {5, 1, 0};
    EXPECT_EQ(n.alimenta(troppo).stato, Stato::Chiudi);
    NegoziazioneSocks m;
    m.alimenta(V{5, 255});
    EXPECT_EQ(m.mancanti(), 255u);
}

}  // namespace
}  // namespace tessivar::ssh::interno
