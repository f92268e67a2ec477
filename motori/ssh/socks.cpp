/*
 * Walks a local client through the SOCKS 5 greeting, method list and CONNECT request, one field at
 * a time, without touching a socket. The caller reads at most mancanti() bytes, hands them to
 * alimenta, sends the returned reply if there is one, then follows the returned state. When a
 * field is full, completa checks it and calls attendi to set the next field and its length.
 * Connetti comes with no reply, so the outcome of the connection is for the caller to report.
 */
#include "motori/ssh/socks.hpp"

#include "motori/runtime/utf8.hpp"

#include <arpa/inet.h>

#include <algorithm>

namespace tessivar::ssh::interno {

namespace {
constexpr std::uint8_t versione_socks = 5;
constexpr std::uint8_t senza_autenticazione = 0;
constexpr std::uint8_t comando_connect = 1;
constexpr std::uint8_t tipo_ipv4 = 1;
constexpr std::uint8_t tipo_nome = 3;
constexpr std::uint8_t tipo_ipv6 = 4;

using Stato = NegoziazioneSocks::Stato;
}  // namespace

// Clearing letti_ also empties b in completa, so whatever is needed from a field must be used
// before this call. A length such as b[1] is passed by value and survives.
void NegoziazioneSocks::attendi(Fase fase, std::size_t quanti) {
    fase_ = fase;
    attesi_ = quanti;
    letti_.clear();
}

NegoziazioneSocks::Passo NegoziazioneSocks::alimenta(std::span<const std::uint8_t> byte) {
    // Excess input is refused whole: bytes past the field would be lost when attendi clears
    // letti_.
    if (fase_ == Fase::Fatta || byte.size() > mancanti()) return {Stato::Chiudi, {}};
    letti_.insert(letti_.end(), byte.begin(), byte.end());
    if (letti_.size() < attesi_) return {Stato::Leggi, {}};
    return completa();
}

// One field is complete in `letti_`: act on it and say what comes next.
NegoziazioneSocks::Passo NegoziazioneSocks::completa() {
    const auto& b = letti_;
    switch (fase_) {
        case Fase::Saluto:
            if (b[0] != versione_socks) return {Stato::Chiudi, {}};
            // A method list of length 0 would make mancanti() 0, and the negotiation could never
            // advance.
            if (b[1] == 0) return {Stato::Chiudi, risposta_socks::nessun_metodo};
            attendi(Fase::Metodi, b[1]);
            return {Stato::Leggi, {}};
        case Fase::Metodi:
            if (std::find(b.begin(), b.end(), senza_autenticazione) == b.end())
                return {Stato::Chiudi, risposta_socks::nessun_metodo};
            attendi(Fase::Richiesta, 4);
            return {Stato::Leggi, risposta_socks::metodo_accettato};
        case Fase::Richiesta:
            // The reserved byte b[2] may hold anything.
            if (b[0] != versione_socks || b[1] != comando_connect)
                return {Stato::Chiudi, risposta_socks::comando_non_supportato};
            // The address type fixes the next length: 4 or 16 raw bytes, or one byte that holds
            // the name's length.
            if (b[3] == tipo_ipv4) attendi(Fase::Ipv4, 4);
            else if (b[3] == tipo_ipv6) attendi(Fase::Ipv6, 16);
            else if (b[3] == tipo_nome) attendi(Fase::LunghezzaNome, 1);
            else return {Stato::Chiudi, risposta_socks::indirizzo_non_supportato};
            return {Stato::Leggi, {}};
        case Fase::Ipv4:
        case Fase::Ipv6: {
            char testo[INET6_ADDRSTRLEN] = {};
            const int famiglia = fase_ == Fase::Ipv4 ? AF_INET : AF_INET6;
            if (!inet_ntop(famiglia, b.data(), testo, sizeof testo)) return {Stato::Chiudi, {}};
            host_ = testo;
            attendi(Fase::Porta, 2);
            return {Stato::Leggi, {}};
        }
        case Fase::LunghezzaNome:
            if (b[0] == 0) attendi(Fase::Porta, 2);  // an empty name goes on as it is
            else attendi(Fase::Nome, b[0]);
            return {Stato::Leggi, {}};
        case Fase::Nome:
            host_ = runtime::utf8_sostituito({reinterpret_cast<const char*>(b.data()), b.size()});
            attendi(Fase::Porta, 2);
            return {Stato::Leggi, {}};
        case Fase::Porta:
            // The port arrives high byte first: 0x01 0xBB gives 256 + 187 = 443.
            porta_ = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
            attendi(Fase::Fatta, 0);
            return {Stato::Connetti, {}};
        case Fase::Fatta: break;
    }
    return {Stato::Chiudi, {}};
}

}  // namespace tessivar::ssh::interno
