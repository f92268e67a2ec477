#pragma once
// The serial port as the link uses it: the line settings and their check, the port object with its two handles
// (one for reading, a duplicate for writing and line changes, each behind its own mutex), and the opening on
// Linux through termios2 (any rate), exclusive access, modem-line and break ioctls, reads and writes bounded by
// 10 ms through poll.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace tessivar::seriale {

struct ImpostazioniSeriale {
    std::uint32_t velocita = 9600;
    std::uint8_t dati = 3;     // data bits minus five
    std::uint8_t parita = 0;   // 0 none, 1 even, 2 odd
    std::uint8_t flusso = 0;   // 0 none, 1 RTS/CTS, 2 XON/XOFF
    bool stop = false;         // two stop bits
};

inline constexpr std::uint32_t velocita_minima = 50;
inline constexpr std::uint32_t velocita_massima = 12'000'000;
inline constexpr std::chrono::milliseconds limite_porta{10};  // bounds every read and write

struct ErroreSeriale {
    enum class Tipo : std::uint8_t { Configurazione, Porta, Chiusa };
    Tipo tipo;
    std::string testo;
    std::string messaggio() const;
    bool operator==(const ErroreSeriale&) const = default;
};

// An I/O error of the port: the timeout kinds are swallowed by reads and writes; the others carry a text.
struct ErroreIo {
    enum class Tipo : std::uint8_t { Attesa, Scollegato, Altro };
    Tipo tipo;
    std::string testo;
};
template <class T>
using EsitoIo = std::variant<T, ErroreIo>;
struct Nulla {};

std::optional<ErroreSeriale> verifica_impostazioni(const ImpostazioniSeriale& impostazioni);

class PortaSeriale {
public:
    virtual ~PortaSeriale() = default;
    // Bytes read (0 when nothing came within the bound), or an error ("dispositivo scollegato" when the device
    // reports its end).
    virtual EsitoIo<std::size_t> leggi(std::span<std::uint8_t> buffer) = 0;
    // Bytes the device took (a prefix; 0 when it took nothing within the bound).
    virtual EsitoIo<std::size_t> scrivi(std::span<const std::uint8_t> byte) = 0;
    virtual EsitoIo<Nulla> imposta_dtr(bool livello) = 0;
    virtual EsitoIo<Nulla> imposta_rts(bool livello) = 0;
    virtual EsitoIo<Nulla> interruzione(bool attiva) = 0;
};

// Opens `percorso` exclusively with the settings, raises DTR and RTS (a refusal is ignored), duplicates the handle
// and discards what waits in the receive buffer. Blocking: run it on the blocking pool.
std::variant<std::shared_ptr<PortaSeriale>, ErroreSeriale> apri_porta(const std::string& percorso,
                                                                      const ImpostazioniSeriale& impostazioni);

}  // namespace tessivar::seriale
