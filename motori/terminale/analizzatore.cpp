/*
 * Turns a byte stream, cut anywhere, into calls on a Ricevitore. alimenta passes input to
 * analizza, which tries the receiver's fast path, then a whole CSI at once, then passo one byte at
 * a time; state, parameters and intermediates live in the object, so a sequence can continue in
 * the next chunk. When fine_csi sees mode 2026 set, analizza hands the remaining bytes back and
 * trattieni queues them. FineAggiornamento scans that queue for the reset, and svuota_trattenuto
 * then parses it all in one go.
 */
#include "motori/terminale/analizzatore.hpp"
#include "motori/terminale/terra.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tessivar::terminale {

namespace {

using dettagli::ESC;
constexpr std::uint8_t BEL = 0x07;
constexpr std::uint8_t CAN = 0x18;
constexpr std::uint8_t SUB = 0x1A;
// Printed for a byte that cannot start a character and for a character cut short.
constexpr char32_t sostituto = 0xFFFD;

bool controllo_c0(std::uint8_t b) { return b < 0x20; }

}  // namespace

// Expects a byte from '0' to '9'. The first digit opens a parameter, which takes the mark left by
// the separator before it.
void Parametri::cifra(std::uint8_t c) {
    if (!aperto_) {
        // With the list full nothing is opened, so the digits of a 33rd parameter are dropped
        // instead of being added to the 32nd.
        if (n_ >= massimo) return;
        valori_[n_] = 0;
        sotto_[n_] = prossimo_sotto_;
        ++n_;
        aperto_ = true;
        prossimo_sotto_ = false;
    }
    auto& v = valori_[n_ - 1];
    // Computed in 32 bits and then capped: 99999 is stored as 65535, and further digits keep it
    // there instead of wrapping round.
    std::uint32_t nuovo = v * 10u + (c - '0');
    v = static_cast<std::uint16_t>(std::min<std::uint32_t>(nuovo, 0xFFFF));
}

// Closes the open parameter and remembers which separator came. "38::5" gives 38, then 0 and 5,
// both marked as sub-parameters.
void Parametri::separa(bool due_punti) {
    if (!aperto_ && n_ < massimo) {  // an empty parameter counts as 0
        valori_[n_] = 0;
        sotto_[n_] = prossimo_sotto_;
        ++n_;
    }
    aperto_ = false;
    prossimo_sotto_ = due_punti;
}

// A sequence without any parameter stays empty; it does not gain a 0.
void Parametri::chiudi() {
    // A trailing separator leaves one more empty parameter ("1;" is two parameters), as xterm reads it.
    if (n_ > 0 && !aperto_) {
        if (n_ < massimo) {
            valori_[n_] = 0;
            sotto_[n_] = prossimo_sotto_;
            ++n_;
        }
    }
    aperto_ = false;
    prossimo_sotto_ = false;
}

// Keeps its phase between calls, so a reset split over two chunks is still found. Outside a
// sequence it jumps straight to the next ESC.
std::size_t FineAggiornamento::cerca(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        if (fase_ == Fase::fuori) {
            const void* esc = std::memchr(p + i, ESC, n - i);
            if (!esc) return 0;
            i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(esc) - p);
        }
        // i has already moved past the byte, so the count includes the final 'l' and cannot be
        // confused with 0.
        if (byte(p[i++])) return i;
    }
    return 0;
}

// Parameters beyond the first 32 do not count, because Parametri drops them and the receiver would
// not see them either.
void FineAggiornamento::chiudi_numero() {
    if (parametri_ < Parametri::massimo && numero_ == 2026) con_2026_ = true;
    ++parametri_;
    numero_ = 0;
    aperto_ = false;
}

// The CSI states of the parser, reduced to what decides the end of the update.
bool FineAggiornamento::byte(std::uint8_t b) {
    if (b == CAN || b == SUB) {
        fase_ = Fase::fuori;
        return false;
    }
    if (b == ESC) {
        fase_ = Fase::escape;
        return false;
    }
    switch (fase_) {
    case Fase::fuori: return false;
    case Fase::escape:
        if (b == '[') {
            *this = FineAggiornamento();
            // Set after the reset above, which would otherwise put the phase back to fuori.
            fase_ = Fase::csi_entry;
        } else {
            fase_ = Fase::fuori;
        }
        return false;
    default: break;
    }
    if (b < 0x20 || b >= 0x7F) return false;  // controls run inside a sequence; the rest is ignored there
    if (b >= 0x40) {
        // An 'l' after an intermediate byte belongs to a different control, so it does not end the
        // update.
        const bool ignorata = fase_ == Fase::csi_ignore || fase_ == Fase::csi_intermediate;
        // The last number has no separator after it and is closed here. In "ESC [ ? 1 ; 2026 l"
        // the ';' closes 1, and the 'l' closes 2026 and sets con_2026_ just before it is tested.
        if (aperto_ || parametri_ > 0) chiudi_numero();
        fase_ = Fase::fuori;
        return !ignorata && b == 'l' && privato_ && con_2026_;
    }
    if (fase_ == Fase::csi_ignore) return false;
    if (b < 0x30) {
        fase_ = Fase::csi_intermediate;
        return false;
    }
    if (fase_ == Fase::csi_intermediate) {
        fase_ = Fase::csi_ignore;
    } else if (b <= '9') {
        numero_ = std::min<std::uint32_t>(numero_ * 10 + (b - '0'), 0xFFFF);
        aperto_ = true;
        fase_ = Fase::csi_param;
    } else if (b == ';' || b == ':') {
        chiudi_numero();
        fase_ = Fase::csi_param;
    } else if (fase_ == Fase::csi_entry) {
        // '<', '=' and '>' also reach this branch, but only '?' makes the list private.
        privato_ = b == '?';
        fase_ = Fase::csi_param;
    } else {
        fase_ = Fase::csi_ignore;
    }
    return false;
}

// Default for receivers that do not override it: the template is bound to the base class, so
// output goes through the virtual functions.
std::size_t Ricevitore::terra(Analizzatore& a, const std::uint8_t* p, std::size_t n) { return a.terra(*this, p, n); }

// The receiver is held by reference and must outlive the parser. The full hold buffer is reserved
// up front, so queuing an update does not reallocate.
Analizzatore::Analizzatore(Ricevitore& ricevitore) : ricevitore_(ricevitore) {
    trattenuti_.reserve(buffer_aggiornamento);
}

void Analizzatore::alimenta(std::span<const std::uint8_t> dati) {
    while (!dati.empty()) dati = trattenuto_ ? trattieni(dati) : analizza(dati);
}

// Parses until the input ends or a synchronized update begins; answers what is left for the hold buffer.
std::span<const std::uint8_t> Analizzatore::analizza(std::span<const std::uint8_t> dati) {
    const std::uint8_t* p = dati.data();
    std::size_t n = dati.size();
    std::size_t i = 0;
    while (i < n) {
        // The fast path may run only between sequences and between characters; a half-read one
        // must be finished by passo.
        if (stato_ == Stato::ground && mancanti_ == 0) {
            std::size_t k = ricevitore_.terra(*this, p + i, n - i);
            i += k;
            if (i >= n) break;
        }
        std::size_t usati = p[i] == ESC && stato_ == Stato::ground && mancanti_ == 0 ? csi_intero(p + i, n - i) : 0;
        if (usati > 0)
            i += usati;
        else
            passo(p[i++]);
        // Tested after each step, so the hold starts right behind the sequence that asked for it
        // and the bytes after it are returned unparsed.
        if (entra_trattenuto_) {
            entra_trattenuto_ = false;
            trattenuto_ = true;
            fine_trattenuto_.azzera();
            return dati.subspan(i);
        }
    }
    return {};
}

// A whole CSI sequence without controls inside it, taken in one go from the ground state (the path that
// SGR-heavy output takes). Anything unusual answers 0 and is left to the state machine, byte by byte.
std::size_t Analizzatore::csi_intero(const std::uint8_t* p, std::size_t n) {
    // The shortest sequence is ESC [ and a final byte.
    if (n < 3 || p[1] != '[') return 0;
    if (std::size_t k = csi_semplice(ricevitore_, p, n)) return k;
    parametri_.azzera();
    n_intermedi_ = 0;
    intermedi_troppi_ = false;
    std::size_t k = 2;
    // A private marker counts only in first place, and is stored as an intermediate. One further
    // on stops the loop below and fails the final-byte test.
    if (p[k] >= 0x3C && p[k] <= 0x3F) intermedio(p[k++]);
    for (; k < n; ++k) {
        std::uint8_t b = p[k];
        if (b >= '0' && b <= '9')
            parametri_.cifra(b);
        else if (b == ';' || b == ':')
            parametri_.separa(b == ':');
        else
            break;
    }
    while (k < n && p[k] >= 0x20 && p[k] <= 0x2F) intermedio(p[k++]);
    // Cut off by the end of input, or holding an unexpected byte. In this part nothing is reported
    // before fine_csi, so the state machine can read the sequence again from its ESC.
    if (k >= n || p[k] < 0x40 || p[k] > 0x7E) return 0;
    // The state is still ground, so there is nothing to leave. "ESC [ ? 25 h" returns 6.
    fine_csi(p[k]);
    return k + 1;
}

// Queues held bytes; ends the hold after the mode reset that ends the update or when the buffer is full.
std::span<const std::uint8_t> Analizzatore::trattieni(std::span<const std::uint8_t> dati) {
    // Some room is left on entry, because a full buffer is flushed below before returning;
    // alimenta therefore makes progress on each pass.
    const std::size_t prendi = std::min(dati.size(), buffer_aggiornamento - trattenuti_.size());
    const std::size_t fine = fine_trattenuto_.cerca(dati.data(), prendi);
    // Takes the reset itself but nothing after it; the rest goes back to alimenta and is parsed
    // normally.
    const std::size_t presi = fine > 0 ? fine : prendi;
    trattenuti_.insert(trattenuti_.end(), dati.begin(), dati.begin() + static_cast<std::ptrdiff_t>(presi));
    if (fine > 0 || trattenuti_.size() >= buffer_aggiornamento) {
        fine_trattenuto_.azzera();
        svuota_trattenuto();
    }
    return dati.subspan(presi);
}

// Parses the held output. A new update that begins inside it is not held again: the output is shown at once.
void Analizzatore::svuota_trattenuto() {
    trattenuto_ = false;
    // Stops fine_csi from asking for a new hold, so analizza runs to the end and its result can be
    // ignored.
    soppressione_ = true;
    analizza(std::span<const std::uint8_t>(trattenuti_.data(), trattenuti_.size()));
    soppressione_ = false;
    // Cleared after parsing, since analizza reads from this very vector.
    trattenuti_.clear();
}

void Analizzatore::byte_utf8(std::uint8_t b) {
    if (mancanti_ > 0) {
        if (b < minimo_ || b > massimo_) {
            // Must be zero before passo is called, or the same byte would come back here without
            // end. C3 41 prints the substitute and then 'A'.
            mancanti_ = 0;
            ricevitore_.stampa(sostituto);
            passo(b);  // the byte that broke the sequence starts afresh
            return;
        }
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        codice_ = (codice_ << 6) | (b & 0x3F);
        // The narrower limits set by some lead bytes concern the second byte alone.
        minimo_ = 0x80;
        massimo_ = 0xBF;
        if (--mancanti_ == 0) ricevitore_.stampa(codice_);
        return;
    }
    minimo_ = 0x80;
    massimo_ = 0xBF;
    // C0 and C1 could only encode values below 0x80, so they fall through to the substitute, as do
    // stray continuation bytes and F5 to FF.
    if (b >= 0xC2 && b <= 0xDF) {
        codice_ = b & 0x1F;
        mancanti_ = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        codice_ = b & 0x0F;
        mancanti_ = 2;
        // E0 followed by less than A0 would be a value below 0x800, which has a shorter form. ED
        // followed by more than 9F would be a surrogate, from D800 up.
        if (b == 0xE0) minimo_ = 0xA0;
        if (b == 0xED) massimo_ = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        codice_ = b & 0x07;
        mancanti_ = 3;
        // F0 90 starts at 0x10000 and F4 8F ends at 0x10FFFF, the limits of four-byte characters.
        if (b == 0xF0) minimo_ = 0x90;
        if (b == 0xF4) massimo_ = 0x8F;
    } else {
        ricevitore_.stampa(sostituto);
    }
}

// Changes state and clears what the new state collects. Code that must keep what was collected
// assigns stato_ directly, as on the way to escape_intermediate.
void Analizzatore::entra(Stato s) {
    stato_ = s;
    switch (s) {
    case Stato::escape:
    case Stato::csi_entry:
    case Stato::dcs_entry:
        parametri_.azzera();
        n_intermedi_ = 0;
        intermedi_troppi_ = false;
        break;
    case Stato::osc_string:
        osc_.clear();
        osc_troppo_ = false;
        break;
    default:
        break;
    }
}

// Beyond four bytes the sequence is still read to its end, but the flag keeps it from being
// reported.
void Analizzatore::intermedio(std::uint8_t b) {
    if (n_intermedi_ < intermedi_.size())
        intermedi_[n_intermedi_++] = static_cast<char>(b);
    else
        intermedi_troppi_ = true;
}

void Analizzatore::passo(std::uint8_t b) {
    // "Anywhere" transitions of the diagram.
    if (b == CAN || b == SUB) {
        if (mancanti_ > 0) {
            mancanti_ = 0;
            ricevitore_.stampa(sostituto);
        }
        // Reported as a control as well as cancelling. An OSC being read is dropped, since
        // fine_osc is not called.
        ricevitore_.esegui(b);
        entra(Stato::ground);
        return;
    }
    if (b == ESC) {
        if (mancanti_ > 0) {
            mancanti_ = 0;
            ricevitore_.stampa(sostituto);
        }
        if (stato_ == Stato::osc_string) fine_osc(false);
        entra(Stato::escape);
        return;
    }
    switch (stato_) {
    case Stato::ground:
        // While a character is incomplete even ASCII goes to the decoder, which has to notice the
        // break.
        if (mancanti_ > 0 || b >= 0x80)
            byte_utf8(b);
        else if (controllo_c0(b))
            ricevitore_.esegui(b);
        else if (b < 0x7F)
            ricevitore_.stampa_ascii(&b, 1);
        break;
    case Stato::escape:
    case Stato::escape_intermediate:
        passo_escape(b);
        break;
    case Stato::csi_entry:
    case Stato::csi_param:
    case Stato::csi_intermediate:
    case Stato::csi_ignore:
        passo_csi(b);
        break;
    case Stato::dcs_entry:
    case Stato::dcs_param:
    case Stato::dcs_intermediate:
    case Stato::dcs_passthrough:
    case Stato::dcs_ignore:
        passo_dcs(b);
        break;
    case Stato::osc_string:
    case Stato::sos_pm_apc_string:
        passo_stringa(b);
        break;
    }
}

void Analizzatore::passo_escape(std::uint8_t b) {
    if (controllo_c0(b)) {
        ricevitore_.esegui(b);
        return;
    }
    if (b >= 0x7F) return;
    if (b < 0x30) {
        intermedio(b);
        stato_ = Stato::escape_intermediate;
        return;
    }
    // These bytes are introducers only directly after ESC; behind an intermediate they are
    // ordinary final bytes.
    if (stato_ == Stato::escape) {
        switch (b) {
        case '[': entra(Stato::csi_entry); return;
        case ']': entra(Stato::osc_string); return;
        case 'P': entra(Stato::dcs_entry); return;
        case 'X':
        case '^':
        case '_': entra(Stato::sos_pm_apc_string); return;
        default: break;
        }
    }
    // "ESC ( B" is reported as intermediates "(" and final 'B'.
    if (!intermedi_troppi_) ricevitore_.esc(std::string_view(intermedi_.data(), n_intermedi_), b);
    entra(Stato::ground);
}

void Analizzatore::passo_csi(std::uint8_t b) {
    // A control inside a sequence is carried out at once and the sequence goes on.
    if (controllo_c0(b)) {
        ricevitore_.esegui(b);
        return;
    }
    if (b >= 0x7F) return;
    if (b >= 0x40) {
        if (stato_ != Stato::csi_ignore) fine_csi(b);
        entra(Stato::ground);
        return;
    }
    if (stato_ == Stato::csi_ignore) return;
    if (b < 0x30) {
        intermedio(b);
        stato_ = Stato::csi_intermediate;
        return;
    }
    if (stato_ == Stato::csi_intermediate) {
        stato_ = Stato::csi_ignore;
        return;
    }
    if (b <= '9') {
        parametri_.cifra(b);
    } else if (b == ';' || b == ':') {
        parametri_.separa(b == ':');
    } else if (stato_ == Stato::csi_entry) {
        intermedio(b);  // private marker: '<', '=', '>', '?'
    } else {
        stato_ = Stato::csi_ignore;
        // Returns early so that the assignment below does not undo csi_ignore.
        return;
    }
    stato_ = Stato::csi_param;
}

void Analizzatore::fine_csi(std::uint8_t finale) {
    if (intermedi_troppi_) return;
    // Closes the list before the receiver sees it, so a trailing empty parameter is counted.
    parametri_.chiudi();
    std::string_view intermedi(intermedi_.data(), n_intermedi_);
    ricevitore_.csi(parametri_, intermedi, finale);
    // Only raises a flag, which analizza acts on once this sequence is done. 2026 may stand
    // anywhere in the list, as in "?25;2026h".
    if (finale == 'h' && intermedi == "?" && !soppressione_) {
        for (std::size_t i = 0; i < parametri_.size(); ++i)
            if (parametri_[i] == 2026) entra_trattenuto_ = true;
    }
}

void Analizzatore::passo_dcs(std::uint8_t b) {
    // The way out is through passo, on ESC, CAN or SUB.
    if (stato_ == Stato::dcs_passthrough || stato_ == Stato::dcs_ignore) return;  // consumed until ST
    if (controllo_c0(b) || b >= 0x7F) return;
    if (b >= 0x40) {
        stato_ = Stato::dcs_passthrough;
        return;
    }
    if (b < 0x30) {
        intermedio(b);
        stato_ = Stato::dcs_intermediate;
    } else if (stato_ == Stato::dcs_intermediate || b == ':' || (b >= 0x3C && stato_ == Stato::dcs_param)) {
        stato_ = Stato::dcs_ignore;
    } else {
        stato_ = Stato::dcs_param;
    }
}

void Analizzatore::passo_stringa(std::uint8_t b) {
    // BEL does not end these strings; their content is dropped.
    if (stato_ == Stato::sos_pm_apc_string) return;
    if (b == BEL) {
        fine_osc(true);
        entra(Stato::ground);
        return;
    }
    if (controllo_c0(b)) return;
    // Past the limit the string is read on without being stored, and fine_osc then discards it
    // whole rather than report a cut one.
    if (osc_.size() >= massimo_osc) {
        osc_troppo_ = true;
        return;
    }
    osc_.push_back(static_cast<char>(b));
}

void Analizzatore::fine_osc(bool bel) {
    // The text points into osc_, which is cleared next, so a receiver must copy what it wants to
    // keep.
    if (!osc_troppo_) ricevitore_.osc(std::string_view(osc_.data(), osc_.size()), bel);
    osc_.clear();
    if (osc_.capacity() > 4096) osc_.shrink_to_fit();  // a clipboard store does not keep its megabyte around
}

}  // namespace tessivar::terminale
