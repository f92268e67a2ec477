#pragma once
// The serial port as the link uses it: the line settings and their check, the port object with its two handles
// (one for reading, a duplicate for writing and line changes, each behind its own mutex), and the opening on
// Linux through termios2 (any rate), exclusive access, modem-line and break ioctls, reads and writes bounded by
// 10 ms through poll.
#include "motori/runtime/risultato.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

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

// A failure of the serial side as a kind and its values, so that whoever shows it can word it in its own language;
// `messaggio` is the core's own text of it.
struct ErroreSeriale {
    enum class Tipo : std::uint8_t {
        Velocita,     // the settings: `valore` is the refused speed
        DatiStop,     // the settings: 5 data bits with 2 stop bits
        DurataBreak,  // the settings: `valore` is the refused break duration in nanoseconds
        Apertura,     // the port did not open (`percorso`), or its reader could not start (no `percorso`)
        Linea,        // a line change (DTR, RTS, break) was refused
        Persa,        // a read or a write failed for good
        Scollegato,   // the device reported its end
        Chiusa,       // the link has stopped
    };
    Tipo tipo = Tipo::Chiusa;
    std::int64_t valore = 0;
    std::string percorso;  // Apertura
    int numero = 0;       // Apertura, Linea, Persa: the errno, 0 when the failure had a text only
    std::string sistema;  // Apertura, Linea, Persa: the system's text

    static ErroreSeriale di(Tipo tipo, std::int64_t valore = 0);
    static ErroreSeriale di_sistema(Tipo tipo, int numero, std::string sistema, std::string percorso = {});

    std::string messaggio() const;
    bool operator==(const ErroreSeriale&) const = default;
};
// A step of the serial side that gives nothing back, or its failure.
using EsitoSerialeVuoto = runtime::Risultato<runtime::Vuoto, ErroreSeriale>;

// An I/O error of the port: the timeout kinds are swallowed by reads and writes; the others carry the errno (0 when
// there is none) and the system's text.
struct ErroreIo {
    enum class Tipo : std::uint8_t { Attesa, Scollegato, Altro };
    Tipo tipo;
    std::string testo;
    int numero = 0;
};
template <class T>
using EsitoIo = runtime::Risultato<T, ErroreIo>;

// A duration in its short human form: the largest fitting unit among s, ms, µs and ns, with a decimal fraction only
// where needed ("6s", "1.5s", "250ms", "0ns").
std::string durata_breve(std::chrono::nanoseconds durata);

EsitoSerialeVuoto verifica_impostazioni(const ImpostazioniSeriale& impostazioni);

class PortaSeriale {
public:
    virtual ~PortaSeriale() = default;
    // Bytes read (0 when nothing came within the bound), or an error (`Scollegato` when the device reports its end).
    virtual EsitoIo<std::size_t> leggi(std::span<std::uint8_t> buffer) = 0;
    // Bytes the device took (a prefix; 0 when it took nothing within the bound).
    virtual EsitoIo<std::size_t> scrivi(std::span<const std::uint8_t> byte) = 0;
    virtual EsitoIo<runtime::Vuoto> imposta_dtr(bool livello) = 0;
    virtual EsitoIo<runtime::Vuoto> imposta_rts(bool livello) = 0;
    virtual EsitoIo<runtime::Vuoto> interruzione(bool attiva) = 0;
};

// Opens `percorso` exclusively with the settings, raises DTR and RTS (a refusal is ignored), duplicates the handle
// and discards what waits in the receive buffer. Blocking: run it on the blocking pool.
runtime::Risultato<std::shared_ptr<PortaSeriale>, ErroreSeriale> apri_porta(const std::string& percorso,
                                                                             const ImpostazioniSeriale& impostazioni);

}  // namespace tessivar::seriale
