// The control side of the emulator: C0 controls, ESC, CSI and OSC sequences as xterm reads them, and the replies.
#include "motori/terminale/emulatore.hpp"
#include "motori/terminale/penna.hpp"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace tessivar::terminale {

namespace {

// Upper bound on the titles saved by "CSI 22 t". Once it is reached, `operazione_finestra` drops
// the oldest title to make room, so a program that only pushes cannot grow memory without end.
constexpr std::size_t massima_pila_titoli = 4096;

std::string numero(unsigned long v) { return std::to_string(v); }

// "rgb:R/G/B" with 1 to 4 hex digits per component, or "#RGB" with 1 to 4 digits per component.
std::optional<Rgb> leggi_colore(std::string_view s) {
    // Scales one component of 1 to 4 digits to 0..255 by its own maximum, rounding to nearest. "8"
    // has maximum 15 and gives (8 * 255 + 7) / 15 = 136, "f" gives 255 and "ffff" also gives 255.
    // Empty, longer or partly non-hex text gives nothing.
    auto esadecimale = [](std::string_view h) -> std::optional<std::uint8_t> {
        if (h.empty() || h.size() > 4) return std::nullopt;
        unsigned v = 0;
        auto [p, ec] = std::from_chars(h.data(), h.data() + h.size(), v, 16);
        // `from_chars` stops quietly at the first character that is not a digit, so the end
        // pointer must be checked too. This is also what rejects a fourth "/" part, which would
        // still be inside the last component.
        if (ec != std::errc{} || p != h.data() + h.size()) return std::nullopt;
        unsigned massimo = (1u << (4 * h.size())) - 1;
        return static_cast<std::uint8_t>((v * 255 + massimo / 2) / massimo);
    };
    if (s.starts_with("rgb:")) {
        s.remove_prefix(4);
        auto a = s.find('/');
        // When the first slash is absent, `a` is carried over into `b`, so the single test below
        // covers both a missing first and a missing second slash.
        auto b = a == std::string_view::npos ? a : s.find('/', a + 1);
        if (b == std::string_view::npos) return std::nullopt;
        auto r = esadecimale(s.substr(0, a)), g = esadecimale(s.substr(a + 1, b - a - 1)),
             bl = esadecimale(s.substr(b + 1));
        if (!r || !g || !bl) return std::nullopt;
        return Rgb{*r, *g, *bl};
    }
    // The digits must split evenly into three components. With the "#" and at most four digits
    // each, the longest form is 13 characters.
    if (s.starts_with('#') && s.size() > 1 && (s.size() - 1) % 3 == 0 && s.size() <= 13) {
        std::size_t n = (s.size() - 1) / 3;
        auto parte = [&](std::size_t i) -> std::optional<std::uint8_t> {
            // The most significant digits count, as X11 reads "#RGB" forms.
            auto h = s.substr(1 + i * n, n);
            unsigned v = 0;
            auto [p, ec] = std::from_chars(h.data(), h.data() + h.size(), v, 16);
            if (ec != std::errc{} || p != h.data() + h.size()) return std::nullopt;
            // Longer forms are cut to their top byte instead of being scaled: "#123456789abc" has
            // n = 4, and 0x1234 >> 8 gives 0x12. A single digit is doubled, as 0xF * 17 = 255.
            return static_cast<std::uint8_t>(n >= 2 ? v >> (4 * (n - 2)) : v * 17);
        };
        auto r = parte(0), g = parte(1), b = parte(2);
        if (!r || !g || !b) return std::nullopt;
        return Rgb{*r, *g, *b};
    }
    return std::nullopt;
}

std::string rapporto_colore(std::string prefisso, Rgb c, bool bel) {
    char t[32];
    std::snprintf(t, sizeof t, "rgb:%02x%02x/%02x%02x/%02x%02x", c.r, c.r, c.g, c.g, c.b, c.b);
    return prefisso + t + (bel ? "\x07" : "\x1b\\");
}

// The DEC special graphics set, 0x60 to 0x7E, as xterm draws it.
constexpr char32_t grafici_dec[31] = {
    0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B, 0x2518,
    0x2510, 0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C, 0x2524,
    0x2534, 0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7,
};

}  // namespace

// Maps a byte through the character set that `gl_` selects among the four in `set_`. With '0'
// active, 'q' (0x71) takes entry 17 of the table, the horizontal line U+2500. Bytes outside 0x5F
// to 0x7E come back unchanged in either set.
char32_t Emulatore::traduci_set(std::uint8_t c) const {
    if (set_[gl_] == '0' && c >= 0x60 && c <= 0x7E) return grafici_dec[c - 0x60];
    if (set_[gl_] == '0' && c == 0x5F) return 0x00A0;  // xterm shows it blank
    return c;
}

// Runs one C0 control. `esegui_subito` has the first chance, and the switch sees only what it
// declined; codes without a case are ignored.
void Emulatore::esegui(std::uint8_t c) {
    if (esegui_subito(c)) return;
    switch (c) {
    case 0x07: notifiche_.campanello(); break;
    case 0x08:
        // With a wrap pending, a backspace only cancels the wrap and leaves the column alone;
        // otherwise it moves left and stops at column 0.
        if (a_capo_pendente_)
            a_capo_pendente_ = false;
        else if (x_ > 0)
            --x_;
        break;
    case 0x09: tab_avanti(1); break;
    case 0x0A:
    case 0x0B:
    case 0x0C:
        indice();
        // A line feed keeps the column unless ANSI mode 20 is set, in which case it also returns
        // to column 0.
        if (modi_.nuova_riga) x_ = 0;
        a_capo_pendente_ = false;
        break;
    case 0x0E:
        gl_ = 1;
        // `aggiorna_testo_diretto` has to follow a change to `gl_`, `set_` or insert mode, as it
        // does throughout this file; otherwise what it derives from them would go stale.
        aggiorna_testo_diretto();
        break;
    case 0x0F:
        gl_ = 0;
        aggiorna_testo_diretto();
        break;
    default: break;
    }
}

// Absolute move, zero-based. In origin mode `y` counts from the top margin and cannot leave the
// scroll region: with margins 4 and 9, y = 20 lands on row 9. Without it the whole screen is the
// range. Callers may pass values out of range, since both axes are clamped here.
void Emulatore::vai(int x, int y) {
    int cima = modi_.origine ? cima_ : 0;
    int fondo = modi_.origine ? fondo_ : righe_ - 1;
    y = std::clamp(y + cima, cima, fondo);
    x = std::clamp(x, 0, colonne_ - 1);
    x_ = static_cast<std::uint16_t>(x);
    y_ = static_cast<std::uint16_t>(y);
    a_capo_pendente_ = false;
}

// Relative moves stop at the scroll margins when they start inside them, else at the screen's edges.
void Emulatore::vai_relativo(int dx, int dy) {
    int y = y_ + dy;
    // With the top margin at row 5, moving up 9 from row 7 stops at 5, but from row 3, already
    // above the region, it stops at 0. Moving down mirrors this with the bottom margin.
    if (dy < 0) y = std::max(y, y_ >= cima_ ? int(cima_) : 0);
    if (dy > 0) y = std::min(y, y_ <= fondo_ ? int(fondo_) : righe_ - 1);
    x_ = static_cast<std::uint16_t>(std::clamp(x_ + dx, 0, colonne_ - 1));
    y_ = static_cast<std::uint16_t>(std::clamp(y, 0, righe_ - 1));
    a_capo_pendente_ = false;
}

// Advances `n` tab stops. The inner loop takes at least one step, so a cursor already on a stop
// moves on to the next. Without a further stop it halts in the last column, which also ends the
// outer loop early however large `n` is.
void Emulatore::tab_avanti(std::size_t n) {
    while (n-- > 0 && x_ + 1 < colonne_) {
        do ++x_;
        while (x_ + 1 < colonne_ && !tab_[x_]);
    }
}

void Emulatore::tab_indietro(std::size_t n) {
    while (n-- > 0 && x_ > 0) {
        do --x_;
        while (x_ > 0 && !tab_[x_]);
    }
    a_capo_pendente_ = false;
}

// Each screen has its own slot, chosen by the screen active at the moment of the call. Callers
// that also switch screens therefore depend on the order: save before leaving, restore after
// coming back.
void Emulatore::salva_cursore() {
    auto& s = alternativo_attivo_ ? salvato_alternativo_ : salvato_primario_;
    s = CursoreSalvato{x_, y_, penna_, modi_.origine, a_capo_pendente_, set_, gl_};
}

void Emulatore::ripristina_cursore() {
    const auto& s = alternativo_attivo_ ? salvato_alternativo_ : salvato_primario_;
    // The saved position is clamped because the screen may be smaller now than when it was saved.
    x_ = std::min<std::uint16_t>(s.x, colonne_ - 1);
    y_ = std::min<std::uint16_t>(s.y, righe_ - 1);
    penna_ = s.penna;
    modi_.origine = s.origine;
    a_capo_pendente_ = s.a_capo_pendente;
    set_ = s.set;
    gl_ = s.gl;
    // The character sets and the pen were replaced directly, so the state derived from them is
    // refreshed before more text is handled.
    aggiorna_testo_diretto();
    aggiorna_penna();
}

// Selects the primary or alternate screen and marks everything for redrawing. Asking for the
// screen already active still clears the alternate one when `pulisci_alternativo` is set. The
// cursor is neither saved nor moved here; `modo_privato` does that where a mode needs it.
void Emulatore::cambia_schermo(bool alternativo, bool pulisci_alternativo) {
    if (alternativo == alternativo_attivo_) {
        if (alternativo && pulisci_alternativo)
            for (auto& r : alternativo_) pulisci(r);
        danno_tutto_ = true;
        return;
    }
    alternativo_attivo_ = alternativo;
    schermo_ = alternativo ? &alternativo_ : &primario_;
    if (alternativo && pulisci_alternativo)
        for (auto& r : alternativo_) pulisci(r);
    spostamento_ = 0;
    danno_tutto_ = true;
}

// Runs an ESC sequence with final byte `f`. Without intermediates it is a cursor, tab, keypad or
// reset command; with one it designates a character set or, for "#8", calls `allinea_schermo`.
// More than one intermediate is ignored.
void Emulatore::esc(std::string_view intermedi, std::uint8_t f) {
    if (intermedi.empty()) {
        switch (f) {
        case '7': salva_cursore(); break;
        case '8': ripristina_cursore(); break;
        case 'D': indice(); a_capo_pendente_ = false; break;
        case 'E':
            indice();
            x_ = 0;
            a_capo_pendente_ = false;
            break;
        case 'H': tab_[x_] = true; break;
        case 'M': indice_inverso(); a_capo_pendente_ = false; break;
        case 'c': azzera_tutto(); break;
        case '=': modi_.tastierino = true; break;
        case '>': modi_.tastierino = false; break;
        default: break;
        }
        return;
    }
    if (intermedi.size() != 1) return;
    char i = intermedi[0];
    if (i >= '(' && i <= '+') {
        // The intermediates '(' to '+' are consecutive, so the subtraction gives slot 0 to 3. Any
        // final byte other than '0' selects plain 'B', national sets included.
        set_[i - '('] = f == '0' ? '0' : 'B';
        aggiorna_testo_diretto();
    } else if (i == '#' && f == '8') {
        allinea_schermo();
    }
}

// Dispatches a CSI sequence. SGR is tested first, then the forms with intermediates, each of which
// returns on its own, so the large switch below sees only sequences without any. Unknown
// combinations are dropped without a reply.
void Emulatore::csi(const Parametri& p, std::string_view intermedi, std::uint8_t f) {
    testo_sgr_ = 0;  // an SGR `sgr_subito` did not know, read the long way: its bytes are not remembered
    if (f == 'm' && intermedi.empty()) {
        applica_sgr(penna_, p);
        penna_sporca_ = true;
        return;
    }
    if (intermedi == "?") {
        switch (f) {
        case 'h':
        case 'l':
            // One sequence can carry several modes, applied from left to right: "CSI ? 1;25 h"
            // sets both.
            for (std::size_t i = 0; i < p.size(); ++i) modo_privato(p[i], f == 'h');
            return;
        case 'J': cancella_schermo(p[0]); return;
        case 'K': cancella_riga(p[0]); return;
        case 'n': rapporto_stato(p, true); return;
        default: return;
        }
    }
    if (intermedi == "?$" && f == 'p') return chiedi_modo(p[0], true);
    if (intermedi == "$" && f == 'p') return chiedi_modo(p[0], false);
    if (intermedi == ">" && f == 'c') {
        if (p[0] == 0) notifiche_.scrivi("\x1b[>1;10;0c");
        return;
    }
    if (intermedi == " " && f == 'q') {
        unsigned s = p[0];
        // Values come in pairs that differ only in blinking, which is not kept: 3 and 4 both give
        // the underline. Above 6 the current shape stays.
        forma_ = s <= 2 ? FormaCursore::blocco : s <= 4 ? FormaCursore::sottolineato
                         : s <= 6               ? FormaCursore::barra
                                                : forma_;
        return;
    }
    if (intermedi == "!" && f == 'p') return azzera_morbido();
    if (!intermedi.empty()) return;
    // Count shared by most commands below, with 1 as its fallback. Commands for which 0 has a
    // meaning of its own, such as J, K and g, read `p[0]` instead.
    const int n = p(0, 1);
    switch (f) {
    case '@': inserisci_celle(n); break;
    case 'A': vai_relativo(0, -n); break;
    case 'B':
    case 'e': vai_relativo(0, n); break;
    case 'C':
    case 'a': vai_relativo(n, 0); break;
    case 'D': vai_relativo(-n, 0); break;
    // Subtracting the whole column brings x to 0, while the vertical part still obeys the margins.
    case 'E': vai_relativo(-x_, n); break;
    case 'F': vai_relativo(-x_, -n); break;
    case 'G':
    // `vai` adds the top margin in origin mode, so it is taken off first to keep the row where it
    // is.
    case '`': vai(n - 1, y_ - (modi_.origine ? cima_ : 0)); break;
    case 'H':
    // The sequence gives the row first and the column second, both from 1, whereas `vai` takes the
    // column first and counts from 0.
    case 'f': vai(p(1, 1) - 1, n - 1); break;
    case 'I': tab_avanti(n); break;
    case 'J': cancella_schermo(p[0]); break;
    case 'K': cancella_riga(p[0]); break;
    case 'L': inserisci_righe(n); break;
    case 'M': elimina_righe(n); break;
    case 'P': elimina_celle(n); break;
    case 'S': scorri_su(cima_, fondo_, n, true); break;
    case 'T': scorri_giu(cima_, fondo_, n); break;
    case 'X':
        // The end column is exclusive and capped at the width: at column 78 of 80, a count of 10
        // erases cells 78 and 79.
        cancella_celle(y_, x_, static_cast<std::uint16_t>(std::min(x_ + n, int(colonne_))));
        a_capo_pendente_ = false;
        break;
    case 'Z': tab_indietro(n); break;
    case 'b': ripeti(n); break;
    case 'c':
        if (p[0] == 0) notifiche_.scrivi("\x1b[?62;22c");
        break;
    case 'd': vai(x_, n - 1); break;
    case 'g':
        if (p[0] == 0) tab_[x_] = false;
        if (p[0] == 3) std::fill(tab_.begin(), tab_.end(), false);
        break;
    case 'h':
    case 'l':
        for (std::size_t i = 0; i < p.size(); ++i) modo_ansi(p[i], f == 'h');
        break;
    case 'n': rapporto_stato(p, false); break;
    case 'r': {
        int cima = p(0, 1) - 1, fondo = p(1, righe_) - 1;
        // A bottom past the screen is cut to the last row: on 24 rows "5;30" gives rows 4 to 23
        // from zero. The region needs at least two rows, so "10;10" is ignored, and then neither
        // the margins nor the cursor change.
        fondo = std::min(fondo, righe_ - 1);
        if (cima < fondo) {
            cima_ = static_cast<std::uint16_t>(cima);
            fondo_ = static_cast<std::uint16_t>(fondo);
            // Setting the margins sends the cursor home. The new margins must already be stored,
            // because in origin mode home is the top of the region.
            vai(0, 0);
        }
        break;
    }
    case 's': salva_cursore(); break;
    case 'u': ripristina_cursore(); break;
    case 't': operazione_finestra(p); break;
    default: break;
    }
}

void Emulatore::modo_privato(std::uint16_t modo, bool attivo) {
    switch (modo) {
    case 1: modi_.tasti_cursore = attivo; break;
    case 6:
        modi_.origine = attivo;
        // Comes after the change of mode, so home is taken in the new coordinates: the top margin
        // when set, row 0 when reset.
        vai(0, 0);
        break;
    case 7: modi_.a_capo_automatico = attivo; break;
    case 25:
        modi_.cursore_visibile = attivo;
        // The row is marked because showing or hiding the cursor changes how it looks though no
        // cell changed.
        danneggia(y_);
        break;
    case 66: modi_.tastierino = attivo; break;
    case 1000: modi_.mouse_pressioni = attivo; break;
    case 1002: modi_.mouse_movimento = attivo; break;
    case 1003: modi_.mouse_tutto = attivo; break;
    case 1004: modi_.fuoco = attivo; break;
    case 1006: modi_.mouse_sgr = attivo; break;
    case 2004: modi_.incolla_racchiuso = attivo; break;
    case 2026: modi_.aggiornamento = attivo; break;
    case 47:
    case 1047:
        // Leaving through 1047 clears the alternate screen first, while 47 leaves its contents for
        // the next visit.
        if (!attivo && modo == 1047 && alternativo_attivo_)
            for (auto& r : alternativo_) pulisci(r);
        cambia_schermo(attivo, false);
        break;
    case 1048:
        if (attivo)
            salva_cursore();
        else
            ripristina_cursore();
        break;
    case 1049:
        if (attivo) {
            // Saving comes before the switch so that the position goes into the primary screen's
            // slot. If the alternate screen is already active nothing is saved, but it is still
            // cleared.
            if (!alternativo_attivo_) salva_cursore();
            cambia_schermo(true, true);
        } else if (alternativo_attivo_) {
            cambia_schermo(false, false);
            // After the switch back, so that the slot read is the primary one, filled on entry. A
            // reset while the primary screen is shown does nothing, and the cursor does not jump.
            ripristina_cursore();
        }
        break;
    default: break;
    }
}

void Emulatore::modo_ansi(std::uint16_t modo, bool attivo) {
    if (modo == 4) {
        modi_.inserimento = attivo;
        aggiorna_testo_diretto();
    }
    if (modo == 20) modi_.nuova_riga = attivo;
}

// DECRQM: 1 set, 2 reset, 0 not recognised.
void Emulatore::chiedi_modo(std::uint16_t modo, bool privato) {
    // Stays 0 for a mode without a case, so the program still gets an answer. Mode 1048 is among
    // these: it performs a save or restore and has no state to report. A visible cursor answers
    // "CSI ? 25 ; 1 $ y".
    int v = 0;
    auto si_no = [](bool b) { return b ? 1 : 2; };
    if (privato) {
        switch (modo) {
        case 1: v = si_no(modi_.tasti_cursore); break;
        case 6: v = si_no(modi_.origine); break;
        case 7: v = si_no(modi_.a_capo_automatico); break;
        case 25: v = si_no(modi_.cursore_visibile); break;
        case 66: v = si_no(modi_.tastierino); break;
        case 1000: v = si_no(modi_.mouse_pressioni); break;
        case 1002: v = si_no(modi_.mouse_movimento); break;
        case 1003: v = si_no(modi_.mouse_tutto); break;
        case 1004: v = si_no(modi_.fuoco); break;
        case 1006: v = si_no(modi_.mouse_sgr); break;
        case 47:
        case 1047:
        case 1049: v = si_no(alternativo_attivo_); break;
        case 2004: v = si_no(modi_.incolla_racchiuso); break;
        case 2026: v = si_no(modi_.aggiornamento); break;
        default: break;
        }
    } else {
        if (modo == 4) v = si_no(modi_.inserimento);
        if (modo == 20) v = si_no(modi_.nuova_riga);
    }
    notifiche_.scrivi("\x1b[" + std::string(privato ? "?" : "") + numero(modo) + ";" + numero(v) + "$y");
}

void Emulatore::rapporto_stato(const Parametri& p, bool privato) {
    if (p[0] == 5 && !privato) {
        notifiche_.scrivi("\x1b[0n");
    } else if (p[0] == 6) {
        // The row is reported in the coordinates `vai` accepts: with origin mode on, top margin 2
        // and the cursor on row 7, the answer is 6. Sending the reported position back returns to
        // the same place.
        int riga = y_ - (modi_.origine ? cima_ : 0) + 1;
        std::string r = "\x1b[" + std::string(privato ? "?" : "") + numero(riga) + ";" + numero(x_ + 1u);
        notifiche_.scrivi(r + (privato ? ";1R" : "R"));
    }
}

void Emulatore::operazione_finestra(const Parametri& p) {
    switch (p[0]) {
    case 14:
        // The size in pixels depends on the cell size, which is not kept here, so the reply is
        // built by a function given the dimensions. 24 rows of 16 pixels and 80 columns of 8 give
        // "CSI 4 ; 384 ; 640 t".
        notifiche_.dimensioni([](DimensioniTesto d) {
            auto h = static_cast<std::uint16_t>(d.righe * d.altezza_cella);
            auto w = static_cast<std::uint16_t>(d.colonne * d.larghezza_cella);
            return "\x1b[4;" + numero(h) + ";" + numero(w) + "t";
        });
        break;
    case 18: notifiche_.scrivi("\x1b[8;" + numero(righe_) + ";" + numero(colonne_) + "t"); break;
    case 22:
        if (pila_titoli_.size() >= massima_pila_titoli) pila_titoli_.erase(pila_titoli_.begin());
        pila_titoli_.push_back(titolo_);
        break;
    case 23:
        // A pop with nothing saved leaves the current title alone and sends no notification.
        if (!pila_titoli_.empty()) {
            titolo_ = std::move(pila_titoli_.back());
            pila_titoli_.pop_back();
            notifiche_.titolo(titolo_);
        }
        break;
    default: break;
    }
}

// Splits the command number from the rest at the first semicolon, so a title may itself contain
// semicolons. The number must fill its whole field; an empty or malformed one drops the sequence.
// `bel` is passed on so that colour replies can end as the request did.
void Emulatore::osc(std::string_view testo, bool bel) {
    auto pv = testo.find(';');
    std::string_view num = testo.substr(0, pv);
    std::string_view resto = pv == std::string_view::npos ? std::string_view{} : testo.substr(pv + 1);
    int n = -1;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
    if (ec != std::errc{} || p != num.data() + num.size()) return;
    switch (n) {
    case 0:
    case 2:
        if (pv == std::string_view::npos) return;
        titolo_ = std::string(resto);
        notifiche_.titolo(titolo_);
        break;
    case 4: osc_tavolozza(resto, bel); break;
    case 10:
    case 11:
    case 12: osc_colori(n, resto, bel); break;
    case 52: osc_appunti(resto); break;
    case 104:
        if (resto.empty()) {
            // Without a list, the first 256 entries lose their override. The text, background and
            // cursor colours have their own resets, 110 to 112.
            for (std::size_t i = 0; i < 256; ++i) tavolozza_[i].reset();
        } else {
            while (!resto.empty()) {
                auto c = resto.find(';');
                unsigned i = 0;
                auto parte = resto.substr(0, c);
                auto [q, e] = std::from_chars(parte.data(), parte.data() + parte.size(), i);
                // A bad index is skipped and the list goes on: "1;x;3" resets 1 and 3.
                if (e == std::errc{} && q == parte.data() + parte.size() && i < 256) tavolozza_[i].reset();
                resto = c == std::string_view::npos ? std::string_view{} : resto.substr(c + 1);
            }
        }
        break;
    case 110:
    case 111:
    case 112: tavolozza_[colore::testo + (n - 110)].reset(); break;
    default: break;
    }
}

// "OSC 4 ; i ; colour ; i ; colour ..." where a colour "?" asks for it.
void Emulatore::osc_tavolozza(std::string_view resto, bool bel) {
    while (!resto.empty()) {
        auto a = resto.find(';');
        if (a == std::string_view::npos) return;
        auto b = resto.find(';', a + 1);
        auto idx = resto.substr(0, a);
        auto voce = resto.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1);
        // The rest is advanced before the index is checked, so the `continue` below skips just
        // this pair and the loop still moves forward.
        resto = b == std::string_view::npos ? std::string_view{} : resto.substr(b + 1);
        unsigned i = 0;
        auto [p, ec] = std::from_chars(idx.data(), idx.data() + idx.size(), i);
        if (ec != std::errc{} || p != idx.data() + idx.size() || i >= palette) continue;
        if (voce == "?") {
            // The index and terminator are captured by value, so the function does not depend on
            // this loop's variables when it is called.
            notifiche_.colore(static_cast<std::uint16_t>(i), [i, bel](Rgb c) {
                return rapporto_colore("\x1b]4;" + numero(i) + ";", c, bel);
            });
        } else if (auto c = leggi_colore(voce)) {
            tavolozza_[i] = c;
        }
    }
}

// "OSC 10 ; a ; b ; c": each further parameter applies to the next of foreground, background, cursor.
void Emulatore::osc_colori(int numero_osc, std::string_view resto, bool bel) {
    int n = numero_osc;
    // Starts at the command's own number and stops after 12. "OSC 10 ; #fff ; ?" sets the
    // foreground, then asks for the background with a reply numbered 11. A field that is empty or
    // not a colour leaves its slot unchanged but still counts as one step.
    while (n <= 12) {
        auto c = resto.find(';');
        auto voce = resto.substr(0, c);
        std::uint16_t slot = static_cast<std::uint16_t>(colore::testo + (n - 10));
        if (voce == "?") {
            notifiche_.colore(slot, [n, bel](Rgb col) { return rapporto_colore("\x1b]" + numero(n) + ";", col, bel); });
        } else if (auto col = leggi_colore(voce)) {
            tavolozza_[slot] = col;
        }
        if (c == std::string_view::npos) break;
        resto = resto.substr(c + 1);
        ++n;
    }
}

// "OSC 52 ; selections ; base64": a store into the clipboard. A "?" asks to read it, which is not offered.
void Emulatore::osc_appunti(std::string_view resto) {
    auto pv = resto.find(';');
    if (pv == std::string_view::npos) return;
    auto dati = resto.substr(pv + 1);
    if (dati == "?") return;
    // Room for the decoded bytes, three for every four characters, plus three for an incomplete
    // last group: 7 characters without padding decode to 5 bytes and get 6.
    std::string testo(dati.size() / 4 * 3 + 3, '\0');
    std::size_t lunghezza = 0;
    // libsodium checks padding strictly for each variant, so the padded form is tried first and
    // the unpadded one second. Line breaks and spaces are ignored in both. If neither decodes the
    // whole text, the clipboard is not touched.
    for (int variante : {sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING}) {
        if (sodium_base642bin(reinterpret_cast<unsigned char*>(testo.data()), testo.size(), dati.data(),
                              dati.size(), "\r\n ", &lunghezza, nullptr, variante) == 0) {
            testo.resize(lunghezza);
            notifiche_.appunti(std::move(testo));
            return;
        }
    }
}

// Soft reset: restores the listed modes, full-screen margins, character sets, pen and both saved
// cursors. Screen contents, cursor position, tab stops, colours and mouse modes stay as they are.
void Emulatore::azzera_morbido() {
    modi_.inserimento = false;
    modi_.origine = false;
    modi_.a_capo_automatico = true;
    modi_.cursore_visibile = true;
    modi_.tasti_cursore = false;
    modi_.tastierino = false;
    cima_ = 0;
    fondo_ = righe_ - 1;
    set_ = {'B', 'B', 'B', 'B'};
    gl_ = 0;
    aggiorna_testo_diretto();
    penna_ = Stile{};
    aggiorna_penna();
    salvato_primario_ = salvato_alternativo_ = CursoreSalvato{};
    a_capo_pendente_ = false;
}

void Emulatore::azzera_tutto() {
    // Goes back to the primary screen first; the soft reset then covers the margins, sets and pen,
    // and the rest of this function clears what it leaves.
    if (alternativo_attivo_) cambia_schermo(false, false);
    azzera_morbido();
    modi_ = Modi{};
    // Needed again after the soft reset, because replacing `modi_` as a whole writes insert mode
    // once more.
    aggiorna_testo_diretto();
    forma_ = FormaCursore::blocco;
    for (auto& r : primario_) pulisci(r);
    for (auto& r : alternativo_) pulisci(r);
    std::fill(tab_.begin(), tab_.end(), false);
    // Default stops every eight columns from column 8: on 80 columns the last one is 72. Column 0
    // gets none.
    for (std::size_t x = 8; x < colonne_; x += 8) tab_[x] = true;
    tavolozza_.fill(std::nullopt);
    x_ = y_ = 0;
    ultimo_ = 0;
    danno_tutto_ = true;
    pila_titoli_.clear();
    titolo_.reset();
    notifiche_.titolo(std::nullopt);
}

// Packs the modes into one byte, where the three mouse tracking modes share a single bit:
// application cursor keys with bracketed paste give 1 + 4 = 5. Code that reads the byte relies on
// these positions, so a new mode should take the free bit 128.
std::uint8_t Emulatore::bit_modi() const {
    std::uint8_t b = 0;
    if (modi_.tasti_cursore) b |= 1;
    if (modi_.tastierino) b |= 2;
    if (modi_.incolla_racchiuso) b |= 4;
    if (modi_.mouse_pressioni || modi_.mouse_movimento || modi_.mouse_tutto) b |= 8;
    if (modi_.mouse_sgr) b |= 16;
    if (alternativo_attivo_) b |= 32;
    if (modi_.fuoco) b |= 64;
    return b;
}

}  // namespace tessivar::terminale
