#pragma once
// Inside the SSH module only: our side of a SOCKS version 5 negotiation (RFC 1928) with one local client: only the
// method without authentication and only CONNECT. It is fed what the client sent and never asks for more than the
// next field needs, so nothing past the request is taken from the socket and every length stays bounded.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tessivar::ssh::interno {

namespace risposta_socks {
inline const std::vector<std::uint8_t> metodo_accettato = {0x05, 0x00};
inline const std::vector<std::uint8_t> nessun_metodo = {0x05, 0xFF};
inline const std::vector<std::uint8_t> comando_non_supportato = {0x05, 0x07, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
inline const std::vector<std::uint8_t> indirizzo_non_supportato = {0x05, 0x08, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
inline const std::vector<std::uint8_t> connessione_rifiutata = {0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
inline const std::vector<std::uint8_t> riuscita = {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};  // never the real address
}  // namespace risposta_socks

class NegoziazioneSocks {
public:
    enum class Stato { Leggi, Connetti, Chiudi };
    struct Passo {
        Stato stato = Stato::Leggi;
        std::vector<std::uint8_t> risposta;  // to send first; Chiudi with nothing: close without a word
    };

    // At most this many bytes may be fed next (between 1 and 255).
    std::size_t mancanti() const { return attesi_ - letti_.size(); }
    Passo alimenta(std::span<const std::uint8_t> byte);

    // The destination once the state is Connetti: IPv4 and IPv6 as text, a name with bad UTF-8 replaced.
    const std::string& host() const { return host_; }
    std::uint16_t porta() const { return porta_; }

private:
    enum class Fase { Saluto, Metodi, Richiesta, Ipv4, Ipv6, LunghezzaNome, Nome, Porta, Fatta };
    Passo completa();
    void attendi(Fase fase, std::size_t quanti);

    Fase fase_ = Fase::Saluto;
    std::size_t attesi_ = 2;
    std::vector<std::uint8_t> letti_;
    std::string host_;
    std::uint16_t porta_ = 0;
};

}  // namespace tessivar::ssh::interno
