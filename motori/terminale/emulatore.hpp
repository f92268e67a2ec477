#pragma once
// The terminal state an xterm keeps: primary and alternate screens, the history of lines scrolled off the top,
// cursor, modes, tab stops, the 269-slot palette and per-line damage. It is driven by the parser's callbacks and
// tells whoever listens (`Notifiche`) what leaves the screen: titles, clipboard stores, the bell and replies.
#include "motori/terminale/analizzatore.hpp"
#include "motori/terminale/storia.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace tessivar::terminale {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

// The size record a pixel-size reply is made from.
struct DimensioniTesto {
    std::uint16_t righe = 0, colonne = 0, larghezza_cella = 0, altezza_cella = 0;
};

using FormatoColore = std::function<std::string(Rgb)>;
using FormatoDimensioni = std::function<std::string(DimensioniTesto)>;

// What the core tells its listener while it parses or scrolls.
namespace notizia {
struct Titolo {
    std::optional<std::string> testo;  // none: reset to the default
};
struct Appunti {
    std::string testo;
};
struct Campanello {};
struct Scrivi {
    std::string testo;  // bytes for the remote side
};
struct ChiediColore {
    std::uint16_t indice;  // palette slot, 0 to 268
    FormatoColore formato;
};
struct ChiediDimensioni {
    FormatoDimensioni formato;
};
}  // namespace notizia
using Notizia = std::variant<notizia::Titolo, notizia::Appunti, notizia::Campanello, notizia::Scrivi,
                             notizia::ChiediColore, notizia::ChiediDimensioni>;

class Notifiche {
public:
    virtual ~Notifiche() = default;
    virtual void ricevi_evento(Notizia n) = 0;

    void titolo(std::optional<std::string> t) { ricevi_evento(notizia::Titolo{std::move(t)}); }
    void appunti(std::string t) { ricevi_evento(notizia::Appunti{std::move(t)}); }
    void campanello() { ricevi_evento(notizia::Campanello{}); }
    void scrivi(std::string t) { ricevi_evento(notizia::Scrivi{std::move(t)}); }
    void colore(std::uint16_t i, FormatoColore f) { ricevi_evento(notizia::ChiediColore{i, std::move(f)}); }
    void dimensioni(FormatoDimensioni f) { ricevi_evento(notizia::ChiediDimensioni{std::move(f)}); }
};

// Colour words as the frames carry them: named colours 0..268, palette index (1 << 24 | i), direct (2 << 24 | rgb).
namespace colore {
constexpr std::uint32_t testo = 256;
constexpr std::uint32_t sfondo = 257;
constexpr std::uint32_t cursore = 258;
constexpr std::uint32_t tavolozza(std::uint8_t i) { return 1u << 24 | i; }
constexpr std::uint32_t diretto(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return 2u << 24 | std::uint32_t(r) << 16 | std::uint32_t(g) << 8 | b;
}
}  // namespace colore

// Attribute bits, in the order the frames carry them.
namespace attributo {
constexpr std::uint16_t inverso = 1, grassetto = 2, corsivo = 4, sottolineato = 8, largo = 16, spaziatore = 32,
                        attenuato = 64, nascosto = 128, barrato = 256, sottolineato_doppio = 512,
                        sottolineato_ondulato = 1024, sottolineato_punti = 2048, sottolineato_tratti = 4096,
                        a_capo = 8192;
constexpr std::uint16_t sottolineature =
    sottolineato | sottolineato_doppio | sottolineato_ondulato | sottolineato_punti | sottolineato_tratti;
}  // namespace attributo

struct Stile {
    std::uint32_t testo = colore::testo;
    std::uint32_t sfondo = colore::sfondo;
    std::uint16_t attributi = 0;
    bool operator==(const Stile&) const = default;
};

// A line of the live screen: always as wide as the screen.
struct Riga {
    std::vector<Cella> celle;
    std::unique_ptr<std::vector<Extra>> extra;  // zero-width characters, rare: kept out of line
    bool a_capo = false;                         // soft wrap: continues on the next line
    std::uint16_t usate = 0;  // no cell at or past this column was written since the line was cleared
};

// The lines of one screen as a ring, so that scrolling the whole screen moves a start index instead of the lines.
struct Griglia {
    std::vector<Riga> righe;
    std::size_t inizio = 0;
    std::size_t n = 0;  // righe.size(), kept apart so that indexing does not divide by sizeof(Riga)
    Riga& operator[](std::size_t y) {
        std::size_t i = inizio + y;
        return righe[i >= n ? i - n : i];
    }
    const Riga& operator[](std::size_t y) const { return const_cast<Griglia&>(*this)[y]; }
    auto begin() { return righe.begin(); }  // in storage order: for work that does not care about line order
    auto end() { return righe.end(); }
    void linearizza() {
        std::rotate(righe.begin(), righe.begin() + static_cast<std::ptrdiff_t>(inizio), righe.end());
        inizio = 0;
    }
};

class TabellaStili {
public:
    TabellaStili();
    // The last styles asked for are kept in a small direct-mapped table: SGR-heavy output switches among a few,
    // and skips the hash map.
    std::uint32_t indice(const Stile& s) {
        auto& posto = recenti_[posizione(s)];
        if (posto.first == s) return posto.second;
        return indice_nuovo(s, posto);
    }
    const Stile& operator[](std::uint32_t i) const { return stili_[i]; }
    std::size_t size() const { return stili_.size(); }
    void azzera();

private:
    struct Hash {
        std::size_t operator()(const Stile& s) const {
            return (std::size_t(s.testo) * 0x9E3779B97F4A7C15ull) ^ (std::size_t(s.sfondo) << 17) ^ s.attributi;
        }
    };
    static constexpr std::size_t recenti = 64;
    static std::size_t posizione(const Stile& s) {
        return (Hash{}(s) * 0x9E3779B97F4A7C15ull) >> 58;  // the top 6 bits mix every field
    }
    std::uint32_t indice_nuovo(const Stile& s, std::pair<Stile, std::uint32_t>& posto);

    std::vector<Stile> stili_;
    std::unordered_map<Stile, std::uint32_t, Hash> indici_;
    std::array<std::pair<Stile, std::uint32_t>, recenti> recenti_{};
};

enum class FormaCursore : std::uint8_t { blocco = 0, sottolineato = 1, barra = 2, blocco_vuoto = 3 };

struct Danni {
    bool tutto = false;
    std::vector<std::uint16_t> righe;  // lines of the live screen
    // The line the cursor has left since the last reset and the line it is on (the same line when it stayed): among
    // the damaged lines however they read.
    std::array<std::uint16_t, 2> cursore{};
};

class Emulatore final : public Ricevitore {
public:
    static constexpr std::size_t massima_storia = 100'000;
    // A cell's zero-width characters stay far below what the frame's 16-bit length can carry (4 bytes each).
    static constexpr std::size_t massimi_zero_larghezza = 32;
    static constexpr std::size_t palette = 269;

    Emulatore(std::uint16_t colonne, std::uint16_t righe, std::size_t storia, Notifiche& notifiche);

    void stampa_ascii(const std::uint8_t* testo, std::size_t n) override;
    inline bool stampa_ascii_subito(const std::uint8_t* testo, std::size_t n);
    void stampa(char32_t c) override;
    void stampa_caratteri(const char32_t* c, std::size_t n) override;
    void esegui(std::uint8_t controllo) override;
    // Carriage return and line feed without a line-feed/new-line mode: the line ends of ordinary output, taken
    // inline by the parser's fast path and first by `esegui`. False leaves the control to the rest of `esegui`.
    [[gnu::always_inline]] bool esegui_subito(std::uint8_t controllo) {
        if (controllo == '\r') {
            x_ = 0;
            a_capo_pendente_ = false;
            return true;
        }
        if (controllo != '\n' || modi_.nuova_riga) return false;
        indice();
        a_capo_pendente_ = false;
        return true;
    }
    void esc(std::string_view intermedi, std::uint8_t finale) override;
    void csi(const Parametri& p, std::string_view intermedi, std::uint8_t finale) override;
    void sgr(const std::uint16_t* valori, std::size_t n) override;
    inline bool sgr_subito(std::uint64_t testo);
    std::size_t terra(Analizzatore& a, const std::uint8_t* p, std::size_t n) override;
    void osc(std::string_view testo, bool bel) override;

    void ridimensiona(std::uint16_t colonne, std::uint16_t righe);
    std::uint16_t colonne() const { return colonne_; }
    std::uint16_t righe() const { return righe_; }

    // The view: line `riga` of the view with the view offset applied. A line may be shorter than the width (the
    // cells past its end are default blanks) or, from the history after a narrowing resize, longer. A history line
    // is unpacked into `appoggio`, which the answer then points into.
    VistaRiga riga_vista(std::uint16_t riga, RigaLetta& appoggio) const;
    const Stile& stile(std::uint32_t i) const { return stili_[i]; }
    std::uint32_t spostamento() const { return spostamento_; }
    std::size_t righe_storia() const;
    bool scorri_vista(std::int32_t delta);  // true when the offset changed
    bool scorri_in_fondo();

    Danni danni() const;
    void azzera_danni();

    std::uint16_t cursore_riga() const { return y_; }
    std::uint16_t cursore_colonna() const;
    bool cursore_visibile() const { return modi_.cursore_visibile; }
    FormaCursore forma_cursore() const { return forma_; }
    std::uint8_t bit_modi() const;
    std::optional<Rgb> colore_tavolozza(std::size_t i) const { return tavolozza_[i]; }
    std::size_t memoria_storia() const;  // bytes held by the history, for the memory figure

private:
    struct Modi {
        bool tasti_cursore = false, tastierino = false, incolla_racchiuso = false, mouse_pressioni = false,
             mouse_movimento = false, mouse_tutto = false, mouse_sgr = false, fuoco = false,
             cursore_visibile = true, origine = false, a_capo_automatico = true, inserimento = false,
             nuova_riga = false, aggiornamento = false;
    };
    struct CursoreSalvato {
        std::uint16_t x = 0, y = 0;
        Stile penna;
        bool origine = false, a_capo_pendente = false;
        std::array<char, 4> set{'B', 'B', 'B', 'B'};
        std::uint8_t gl = 0;
    };

    // schermo.cpp: the grid
    Riga& riga(std::uint16_t y) { return (*schermo_)[y]; }
    Riga riga_vuota(std::uint16_t colonne);
    Riga& prepara_scrittura();
    void scrivi_celle(const std::uint8_t* testo, std::size_t n);
    void scrivi_carattere(char32_t c);
    void scrivi_largo(char32_t c);
    void pulisci(Riga& r);
    Cella vuota() {
        assicura_penna();
        return Cella{' ', vuoto_id_};
    }
    void assicura_penna() {
        if (penna_sporca_) aggiorna_penna();
    }
    void aggiungi_zero_larghezza(char32_t c);
    void va_a_capo();
    void indice();
    void indice_inverso();
    void scorri_schermo(bool verso_storia);
    void scorri_su(std::uint16_t cima, std::uint16_t fondo, std::size_t n, bool verso_storia);
    void scorri_giu(std::uint16_t cima, std::uint16_t fondo, std::size_t n);
    inline void in_storia(Riga&& r);
    void cancella_celle(std::uint16_t y, std::uint16_t da, std::uint16_t a);  // [da, a)
    void cancella_schermo(int modo);
    void cancella_riga(int modo);
    void inserisci_celle(std::size_t n);
    void elimina_celle(std::size_t n);
    void inserisci_righe(std::size_t n);
    void elimina_righe(std::size_t n);
    void ripeti(std::size_t n);
    void allinea_schermo();
    void rompi_larghi(Riga& r, std::uint16_t da, std::uint16_t a);
    void togli_extra(Riga& r, std::uint16_t da, std::uint16_t a);
    void sposta_extra(Riga& r, std::uint16_t da, int delta);
    void ruota_regione(std::uint16_t cima, std::uint16_t fondo, std::size_t n, bool su);
    void ridimensiona_schermo(Griglia& schermo, bool primario, std::uint16_t colonne,
                              std::uint16_t righe);
    void danneggia(std::uint16_t y) { danno_[y] = 1; }
    void danneggia_da(std::uint16_t da, std::uint16_t a);
    void compatta_stili();
    void aggiorna_penna();
    void aggiorna_testo_diretto() { testo_diretto_ = set_[gl_] != '0' && !modi_.inserimento; }
    void sgr_nuovo(const std::uint16_t* valori, std::size_t n, std::uint64_t chiave);
    struct SgrNoto;
    inline const SgrNoto* sgr_noto(std::uint64_t chiave) const;
    inline void prendi_penna(const SgrNoto& noto);

    // sequenze.cpp: the controls
    void vai(int x, int y);
    void vai_relativo(int x, int y);
    void tab_avanti(std::size_t n);
    void tab_indietro(std::size_t n);
    void salva_cursore();
    void ripristina_cursore();
    void cambia_schermo(bool alternativo, bool pulisci);
    void modo_privato(std::uint16_t modo, bool attivo);
    void modo_ansi(std::uint16_t modo, bool attivo);
    void chiedi_modo(std::uint16_t modo, bool privato);
    void operazione_finestra(const Parametri& p);
    void rapporto_stato(const Parametri& p, bool privato);
    void osc_colori(int numero, std::string_view resto, bool bel);
    void osc_tavolozza(std::string_view resto, bool bel);
    void osc_appunti(std::string_view resto);
    void azzera_tutto();
    void azzera_morbido();
    char32_t traduci_set(std::uint8_t c) const;

    Notifiche& notifiche_;
    std::uint16_t colonne_, righe_;
    Griglia primario_, alternativo_;
    Griglia* schermo_ = &primario_;
    bool alternativo_attivo_ = false;

    Storia storia_;  // of the primary screen
    std::size_t capacita_storia_;
    std::uint32_t spostamento_ = 0;

    TabellaStili stili_;
    Stile penna_;
    std::uint32_t penna_id_ = 0;
    std::uint32_t vuoto_id_ = 0;  // blank cells take the pen's background (xterm's erase colour)
    std::uint32_t sfondo_vuoto_ = colore::sfondo;  // the background `vuoto_id_` was made for
    bool penna_sporca_ = false;   // SGR changed the pen; its ids are looked up when a cell needs them
    // What plain SGR parameters make of the default pen, with the style id: coloured output resets the pen before
    // each word and sets it again with one of a few lists. The ids are dropped whenever the style table changes.
    // A list is known by its values packed as `chiave_sgr` makes them, or by its bytes as the parser gives them to
    // `sgr_subito` (whose lowest byte, a digit, is never a count of values: the two never meet).
    struct SgrNoto {
        std::uint64_t chiave = 0;  // 0 for an empty slot
        Stile penna;
        std::uint32_t id = 0, vuoto = 0;  // the pen's style and that of blank cells on its background
    };
    std::array<SgrNoto, 64> sgr_noti_{};
    std::uint64_t testo_sgr_ = 0;  // the bytes `sgr_subito` did not know, for the `sgr` call that follows it
    std::size_t limite_stili_ = 1 << 16;  // the table is compacted when it grows past this

    std::uint16_t x_ = 0, y_ = 0;
    bool a_capo_pendente_ = false;
    std::uint16_t cima_ = 0, fondo_ = 0;
    std::array<char, 4> set_{'B', 'B', 'B', 'B'};
    std::uint8_t gl_ = 0;
    // Printable ASCII goes into the cells as it is: no DEC graphics set in GL and no insert mode. Kept by
    // `aggiorna_testo_diretto` wherever either changes, for the fast path of ordinary output.
    bool testo_diretto_ = true;
    // A wide character has been put on a screen. Until then no cell holds half of one, and a run of ASCII written
    // over a line need not look at the cells at its ends for a half it would cut. Never cleared: the lines that
    // leave for the history and come back hold only what was written here.
    bool larghi_ = false;
    std::vector<bool> tab_;
    Modi modi_;
    FormaCursore forma_ = FormaCursore::blocco;
    CursoreSalvato salvato_primario_, salvato_alternativo_;
    std::array<std::optional<Rgb>, palette> tavolozza_{};
    std::vector<std::optional<std::string>> pila_titoli_;
    std::optional<std::string> titolo_;
    char32_t ultimo_ = 0;  // for REP

    std::vector<std::uint8_t> danno_;
    bool danno_tutto_ = true;
    std::uint16_t riga_cursore_danno_ = 0;
};

}  // namespace tessivar::terminale
