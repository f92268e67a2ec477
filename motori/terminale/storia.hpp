#pragma once
// The history of lines scrolled off the primary screen. Cells live in large blocks filled front to back, so that a
// line scrolled off costs one copy into memory that is already warm and no allocation of its own; a block is given
// back (or kept for reuse) once every line in it has left the history.
#include <cstdint>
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
};

// A line as the view reads it, from the screen or from the history.
struct VistaRiga {
    std::span<const Cella> celle;
    const std::vector<Extra>* extra = nullptr;
    bool a_capo = false;
};

class Storia {
public:
    explicit Storia(std::size_t capacita) : capacita_(capacita) {}

    std::size_t size() const { return n_; }
    std::size_t capacita() const { return capacita_; }
    // i = 0 is the oldest line.
    VistaRiga operator[](std::size_t i) const {
        const Linea& l = linea(i);
        return {std::span<const Cella>(l.celle, l.n), l.extra.get(), l.a_capo};
    }
    // Drops the oldest line when the history is full. The cells are taken: default blanks are left in their place,
    // in the same pass, so that a line leaving the screen is read once.
    void aggiungi(std::span<Cella> celle, std::unique_ptr<std::vector<Extra>>&& extra, bool a_capo);
    // Takes the newest line back out; its cells are handed over with its zero-width characters.
    void togli_ultima(std::vector<Cella>& celle, std::unique_ptr<std::vector<Extra>>& extra, bool& a_capo);
    void azzera();
    template <typename F>
    void per_ogni_cella(F&& f) {
        for (std::size_t i = 0; i < n_; ++i) {
            Linea& l = linea(i);
            for (std::uint32_t k = 0; k < l.n; ++k) f(l.celle[k]);
        }
    }
    std::size_t memoria() const;

private:
    struct Linea {
        Cella* celle = nullptr;
        std::uint32_t n = 0;
        bool a_capo = false;
        std::unique_ptr<std::vector<Extra>> extra;  // zero-width characters, rare
    };
    struct Blocco {
        std::unique_ptr<Cella[]> celle;
        std::size_t capacita = 0, usate = 0, righe = 0;
    };
    static constexpr std::size_t celle_per_blocco = 1 << 15;

    Linea& linea(std::size_t i) {
        std::size_t k = inizio_ + i;
        return righe_[k >= capacita_ ? k - capacita_ : k];
    }
    const Linea& linea(std::size_t i) const { return const_cast<Storia&>(*this).linea(i); }
    Cella* posto(std::size_t n);
    Cella* posto_nuovo(std::size_t n);
    void lascia_piu_vecchia();
    void lascia_blocco();

    std::size_t capacita_;
    std::vector<Linea> righe_;  // a ring once it reaches capacita_ lines
    std::size_t inizio_ = 0, n_ = 0;
    std::deque<Blocco> blocchi_;  // oldest first; the last one is being filled
    Blocco riserva_;              // an emptied block kept so that a full history allocates nothing
};

}  // namespace tessivar::terminale
