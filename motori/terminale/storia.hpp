#pragma once
// The history of lines scrolled off the primary screen, kept compact. A line is its text in UTF-8, each cell's
// zero-width characters right after it, with its styles as runs (first column, style id) and its soft-wrap flag; a
// wide character is known again by its width, and its spacer takes no text. The few cells that this form cannot
// say (a wide character parted from its spacer, a lone spacer, a narrow cell holding a character that is wide) are
// listed apart with their whole value. A line is unpacked into cells only when it is read: to draw it, or to take
// it back onto the screen.
// The lines' bytes live in blocks filled front to back, so that a line scrolled off costs no allocation of its own;
// a block is given back (or kept for reuse) once every line in it has left the history.
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tessivar::terminale {

// One cell in 8 bytes: the character with the wide/spacer marks in its high bits, and an index into the style
// table.
struct Cella {
    static constexpr std::uint32_t largo = 1u << 24;
    static constexpr std::uint32_t spaziatore = 1u << 25;
    static constexpr std::uint32_t carattere = 0x1FFFFF;
    std::uint32_t c = ' ';
    std::uint32_t stile = 0;
    bool operator==(const Cella&) const = default;
};

struct Extra {
    std::uint16_t colonna = 0;
    std::u32string testo;
    bool operator==(const Extra&) const = default;
};

// A line as the view reads it, from the screen or from the history.
struct VistaRiga {
    std::span<const Cella> celle;
    const std::vector<Extra>* extra = nullptr;
    bool a_capo = false;
};

// A history line unpacked into cells; kept by the reader and reused from one line to the next.
struct RigaLetta {
    std::vector<Cella> celle;
    std::vector<Extra> extra;
    bool a_capo = false;
    VistaRiga vista() const { return {celle, extra.empty() ? nullptr : &extra, a_capo}; }
};

class Storia {
public:
    explicit Storia(std::size_t capacita) : capacita_(capacita) {}

    std::size_t size() const { return n_; }
    std::size_t capacita() const { return capacita_; }
    // Unpacks line i (0 is the oldest) into `riga`.
    void leggi(std::size_t i, RigaLetta& riga) const;
    // Drops the oldest line when the history is full. The cells are taken: default blanks are left in their place,
    // in the same pass, so that a line leaving the screen is read once. Zero-width characters past the last cell
    // are not kept.
    void aggiungi(std::span<Cella> celle, std::unique_ptr<std::vector<Extra>>&& extra, bool a_capo);
    // Takes the newest line back out, unpacked, with its zero-width characters.
    void togli_ultima(std::vector<Cella>& celle, std::unique_ptr<std::vector<Extra>>& extra, bool& a_capo);
    void azzera();
    // Every style id the lines use, once per run, replaced by what `f` makes of it (the style table's compaction).
    template <typename F>
    void rimappa_stili(F&& f) {
        for (std::size_t i = 0; i < n_; ++i) {
            Linea& l = linea(i);
            std::uint8_t* p = l.dati + l.testo;
            for (std::uint16_t k = 0; k < l.stili; ++k, p += byte_passo) {
                std::uint32_t id;
                std::memcpy(&id, p + 2, sizeof id);
                id = f(id);
                std::memcpy(p + 2, &id, sizeof id);
            }
        }
    }
    std::size_t memoria() const;

private:
    struct Linea {
        std::uint8_t* dati = nullptr;  // text, then style runs, then what the text cannot say
        std::uint32_t testo = 0;       // bytes of text
        std::uint16_t celle = 0;
        std::uint16_t stili = 0;  // style runs; none when every cell has the default style
        std::uint8_t segni = 0;
    };
    static constexpr std::uint8_t segno_a_capo = 1;
    static constexpr std::uint8_t segno_semplice = 2;    // one ASCII byte a cell, nothing else
    static constexpr std::uint8_t segno_irregolare = 4;  // zero-width characters or cells listed apart follow the runs
    static constexpr std::size_t byte_passo = 6;   // a style run: u16 column, u32 style id
    struct Blocco {
        std::unique_ptr<std::uint8_t[]> dati;
        std::size_t capacita = 0, usate = 0, righe = 0;
    };
    static constexpr std::size_t byte_per_blocco = 1 << 16;

    Linea& linea(std::size_t i) {
        std::size_t k = inizio_ + i;
        return righe_[k >= capacita_ ? k - capacita_ : k];
    }
    const Linea& linea(std::size_t i) const { return const_cast<Storia&>(*this).linea(i); }
    std::uint8_t* spazio(std::size_t n);
    std::uint8_t* spazio_nuovo(std::size_t n);
    void conferma(std::uint8_t* dove, std::size_t n);
    std::size_t codifica(Cella* celle, std::size_t n, const std::vector<Extra>* extra, std::uint8_t* uscita,
                         Linea& l);
    void espandi(const Linea& l, Cella* c, std::vector<Extra>& extra) const;
    void lascia_piu_vecchia();
    void lascia_blocco();

    std::size_t capacita_;
    std::vector<Linea> righe_;  // a ring once it reaches capacita_ lines
    std::size_t inizio_ = 0, n_ = 0;
    std::deque<Blocco> blocchi_;  // oldest first; the last one is being filled
    Blocco riserva_;              // an emptied block kept so that a full history allocates nothing
    // Reused while a line is packed: its style runs, the zero-width characters and cells listed apart, and the line
    // itself when the newest block may not have room for the most it could take.
    std::vector<std::uint8_t> passi_, extra_, eccezioni_, appoggio_;
};

}  // namespace tessivar::terminale
