#pragma once
// The Telnet protocol engine of one connection, without I/O: option negotiation (BINARY, ECHO, SUPPRESS-GO-AHEAD,
// TERMINAL-TYPE, NAWS), the network virtual terminal's line ends in both directions, subnegotiations, the window
// size report and the escaping of outgoing bytes. It never fails and accepts every byte sequence; its parse state
// survives between chunks, so a command may be split anywhere.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace tessivar::telnet {

namespace byte {
inline constexpr std::uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
inline constexpr std::uint8_t CR = 13, LF = 10, NUL = 0;
}  // namespace byte

namespace opzione {
inline constexpr std::uint8_t BINARY = 0, ECHO = 1, SGA = 3, TTYPE = 24, NAWS = 31;
}  // namespace opzione

enum class StatoOpzione : std::uint8_t { Spenta, Chiesta, Attiva };
enum class FaseTelnet : std::uint8_t { Normale, DopoCr, DopoIac, Opzione, Sotto, SottoIac };

inline constexpr std::size_t limite_sottonegoziazione = 512;  // longer bodies are cut: none we read is longer
inline constexpr char tipo_terminale[] = "xterm-256color";

struct StatoTelnet {
    StatoTelnet(std::uint16_t colonne, std::uint16_t righe) : naws_colonne(colonne), naws_righe(righe) {
        sottonegoziazione.reserve(limite_sottonegoziazione);
    }
    std::vector<std::uint8_t> sottonegoziazione;
    std::array<StatoOpzione, 256> opzioni_locali{};  // what this client does
    std::array<StatoOpzione, 256> opzioni_remote{};  // what the server does
    FaseTelnet fase = FaseTelnet::Normale;
    std::uint8_t verbo = 0;
    std::uint16_t naws_colonne;
    std::uint16_t naws_righe;
};

// The 21-byte opening: WILL BINARY, SGA, TTYPE, NAWS; DO BINARY, ECHO, SGA. Marks those options asked.
std::vector<std::uint8_t> negoziazione_iniziale(StatoTelnet& stato);

// One received chunk: answers the bytes for the terminal and appends the protocol replies to `repliche`.
std::vector<std::uint8_t> elabora_telnet(StatoTelnet& stato, std::span<const std::uint8_t> blocco,
                                         std::vector<std::uint8_t>& repliche);

// Appends a window size report when our NAWS is on.
void invia_naws(const StatoTelnet& stato, std::vector<std::uint8_t>& repliche);

// One chunk of the user's bytes for the wire: IAC doubled, and unless `binario` a lone CR sent as CR NUL.
// `cr_in_sospeso` carries a CR that ended the previous chunk (sent as CR NUL, so an LF starting this one is dropped).
std::vector<std::uint8_t> codifica_uscita(std::span<const std::uint8_t> blocco, bool& cr_in_sospeso, bool binario);

}  // namespace tessivar::telnet
