#pragma once
// The terminal model of one session: the emulator core and its parser, plus what a session needs around them:
// the size and cell size, the default colours that answer colour queries, the replies waiting for the remote side,
// the notices for the interface, and snapshots of view lines in the form the screen frames carry.
// Not thread-aware: every call runs under the session's terminal lock.
#include "motori/terminale/analizzatore.hpp"
#include "motori/terminale/emulatore.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tessivar::terminale {

struct RispostaTerminale {
    struct Testo {
        std::string testo;
    };
    struct Colore {
        std::uint16_t indice;
        FormatoColore formato;
    };
    struct Dimensioni {
        FormatoDimensioni formato;
    };
    std::variant<Testo, Colore, Dimensioni> valore;
};

struct EventoTerminale {
    struct Titolo {
        std::optional<std::string> testo;
        bool operator==(const Titolo&) const = default;
    };
    struct Appunti {
        std::string testo;
        bool operator==(const Appunti&) const = default;
    };
    struct Campanello {
        bool operator==(const Campanello&) const = default;
    };
    std::variant<Titolo, Appunti, Campanello> valore;
    bool operator==(const EventoTerminale&) const = default;
};

// The listener the core calls while it parses and scrolls; the model swaps its queues out under its lock.
class Ascoltatore final : public Notifiche {
public:
    static constexpr std::size_t massimo_appunti = 1024 * 1024;

    void ricevi_evento(Notizia n) override;
    std::vector<RispostaTerminale> prendi_risposte();
    std::vector<EventoTerminale> prendi_eventi();

private:
    std::mutex mutex_;
    std::vector<RispostaTerminale> risposte_;
    std::vector<EventoTerminale> eventi_ui_;
};

struct ExtraRiga {
    std::string testo;  // the zero-width characters of one cell, in UTF-8
    std::uint16_t colonna = 0;
    bool operator==(const ExtraRiga&) const = default;
};

struct RigaSchermo {
    // Per cell: character, foreground colour word, background colour word, attribute bits.
    std::vector<std::array<std::uint32_t, 4>> celle;
    std::vector<ExtraRiga> extra;
    std::uint16_t riga = 0;
};

class Terminale {
public:
    static constexpr std::size_t massima_storia = Emulatore::massima_storia;

    Terminale(std::uint16_t colonne, std::uint16_t righe, std::size_t storia, Rgb testo, Rgb sfondo);

    void alimenta(std::span<const std::uint8_t> dati);
    std::vector<EventoTerminale> prendi_eventi() { return ascoltatore_->prendi_eventi(); }
    RigaSchermo riga_schermo(std::uint16_t riga) const;
    std::vector<RigaSchermo> tutte_le_righe() const;
    // Every line of the view when the core says all are damaged; otherwise the lines it reports damaged, less those
    // that read exactly as this call last returned them, plus the line the cursor has left and the one it is on.
    // Clears the core's damage.
    std::vector<RigaSchermo> righe_cambiate();
    // The same lines, read in place: each points into the model's copy of what was last reported, valid until the
    // next call or a size change. What the screen frames take, with no line copied or allocated.
    const std::vector<const RigaSchermo*>& righe_cambiate_vista();
    void scorri_vista(std::int32_t delta) { emulatore_->scorri_vista(delta); }
    void scorri_in_fondo() { emulatore_->scorri_in_fondo(); }
    // The new size (raised to 2 columns and 1 row) and the cell size in pixels (width in the low 16 bits, height in
    // the high 16). False when memory runs short: the model then keeps its old size.
    bool ridimensiona(std::uint16_t colonne, std::uint16_t righe, std::uint32_t cella = 0);
    // The replies queued for the remote side since the last call.
    std::string prendi_risposte() { return std::exchange(risposte_, {}); }

    std::uint16_t colonne() const { return colonne_; }
    std::uint16_t righe() const { return righe_; }
    std::uint32_t cella() const { return cella_; }
    // True while a synchronized update holds the output back.
    bool in_aggiornamento() const { return analizzatore_->in_aggiornamento(); }
    // What the screen frames and the tests read: cursor, modes, view offset, history.
    const Emulatore& emulatore() const { return *emulatore_; }

private:
    // Reads view line `riga` into `s`, reusing its storage.
    void riempi_riga(std::uint16_t riga, RigaSchermo& s) const;

    std::shared_ptr<Ascoltatore> ascoltatore_;
    std::unique_ptr<Emulatore> emulatore_;
    std::unique_ptr<Analizzatore> analizzatore_;
    std::string risposte_;
    // Each view line as `righe_cambiate` last returned it (no cells before it has; none at all after a size
    // change): between two calls the core damages every line whose cells it touches, so that a line it did not
    // damage still reads as it did here.
    std::vector<RigaSchermo> inviate_;
    RigaSchermo riserva_;  // the line being read, whose storage trades places with a changed line's copy
    std::vector<const RigaSchermo*> cambiate_;
    std::uint16_t colonne_;
    std::uint16_t righe_;
    std::uint32_t cella_ = 0;
    Rgb colore_testo_;
    Rgb colore_sfondo_;
};

Terminale nuovo_terminale(std::uint16_t colonne, std::uint16_t righe, std::size_t storia, Rgb testo, Rgb sfondo);

std::string pulisci_titolo(std::string_view testo);
std::string testo_extra(std::u32string_view caratteri);

}  // namespace tessivar::terminale
