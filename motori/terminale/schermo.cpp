// The grid side of the emulator: writing cells, scrolling, the history ring, erasing, inserting and deleting,
// resizing, the view offset and the damage record.
#include "motori/terminale/emulatore.hpp"
#include "motori/terminale/larghezza.hpp"
#include "motori/terminale/penna.hpp"
#include "motori/terminale/terra.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessivar::terminale {

const std::unique_ptr<std::int8_t[]> larghezze_bmp = [] {
    auto t = std::make_unique<std::int8_t[]>(0x10000);
    for (char32_t i = 0; i < 0x10000; ++i)
        t[i] = static_cast<std::int8_t>(utf8proc_charwidth(static_cast<utf8proc_int32_t>(i)));
    return t;
}();

const std::unique_ptr<std::uint64_t[]> larghi_bmp = [] {
    auto t = std::make_unique<std::uint64_t[]>(0x10000 / 64);
    for (char32_t i = 0; i < 0x10000; ++i)
        if (utf8proc_charwidth(static_cast<utf8proc_int32_t>(i)) == 2) t[i / 64] |= std::uint64_t(1) << (i % 64);
    return t;
}();

namespace {

// Blank cells over a run of any length. The compiler leaves a fill of a length known only at run time as a loop of
// single cells.
void riempi(Cella* c, std::size_t n, Cella v) {
#if defined(__SSE2__)
    std::uint64_t bit;
    std::memcpy(&bit, &v, sizeof bit);
    const __m128i due = _mm_set1_epi64x(static_cast<long long>(bit));
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(c + i), due);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(c + i + 2), due);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(c + i + 4), due);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(c + i + 6), due);
    }
    for (; i + 2 <= n; i += 2) _mm_storeu_si128(reinterpret_cast<__m128i*>(c + i), due);
    if (i < n) c[i] = v;
#else
    std::fill_n(c, n, v);
#endif
}

}  // namespace

TabellaStili::TabellaStili() { azzera(); }

void TabellaStili::azzera() {
    recenti_.fill({Stile{}, 0});
    stili_.assign(1, Stile{});
    indici_.clear();
    indici_.emplace(Stile{}, 0);
}

std::uint32_t TabellaStili::indice_nuovo(const Stile& s, std::pair<Stile, std::uint32_t>& posto) {
    auto [it, nuovo] = indici_.try_emplace(s, static_cast<std::uint32_t>(stili_.size()));
    if (nuovo) stili_.push_back(s);
    posto = {s, it->second};
    return it->second;
}

Emulatore::Emulatore(std::uint16_t colonne, std::uint16_t righe, std::size_t storia, Notifiche& notifiche)
    : notifiche_(notifiche),
      colonne_(std::max<std::uint16_t>(colonne, 1)),
      righe_(std::max<std::uint16_t>(righe, 1)),
      storia_(std::min(storia, massima_storia)),
      capacita_storia_(std::min(storia, massima_storia)) {
    for (auto* s : {&primario_, &alternativo_}) {
        s->righe.reserve(righe_);
        for (std::uint16_t y = 0; y < righe_; ++y) s->righe.push_back(riga_vuota(colonne_));
        s->n = s->righe.size();
    }
    fondo_ = righe_ - 1;
    tab_.assign(colonne_, false);
    for (std::size_t x = 8; x < colonne_; x += 8) tab_[x] = true;
    danno_.assign(righe_, 0);
}

Riga Emulatore::riga_vuota(std::uint16_t colonne) {
    Riga r;
    r.celle.assign(colonne, vuota());
    r.usate = vuota() == Cella{} ? 0 : colonne;
    return r;
}

// Cells at or past `usate` are default blanks already, so a default clear stops there: ordinary output leaves most
// of a wide screen's lines untouched.
void Emulatore::pulisci(Riga& r) {
    const Cella v = vuota();
    if (v == Cella{}) {
        riempi(r.celle.data(), std::min<std::size_t>(r.usate, r.celle.size()), v);
        r.usate = 0;
    } else {
        riempi(r.celle.data(), r.celle.size(), v);
        r.usate = colonne_;
    }
    r.extra.reset();
    r.a_capo = false;
}

void Emulatore::aggiorna_penna() {
    penna_sporca_ = false;
    if (stili_.size() + 2 > limite_stili_) compatta_stili();
    penna_id_ = stili_.indice(penna_);
    if (penna_.sfondo != sfondo_vuoto_) {
        vuoto_id_ = stili_.indice(Stile{colore::testo, penna_.sfondo, 0});
        sfondo_vuoto_ = penna_.sfondo;
    }
}

// Keeps only the styles some cell still uses. Runs rarely: only programs that cycle through direct colours fill
// the table.
void Emulatore::compatta_stili() {
    constexpr std::uint32_t nessuno = 0xFFFFFFFF;
    std::vector<std::uint32_t> mappa(stili_.size(), nessuno);
    TabellaStili nuova;
    auto rimappa = [&](Riga& r) {
        for (auto& c : r.celle) {
            auto& m = mappa[c.stile];
            if (m == nessuno) m = nuova.indice(stili_[c.stile]);
            c.stile = m;
        }
    };
    for (auto& r : primario_) rimappa(r);
    for (auto& r : alternativo_) rimappa(r);
    storia_.rimappa_stili([&](std::uint32_t stile) {
        auto& m = mappa[stile];
        if (m == nessuno) m = nuova.indice(stili_[stile]);
        return m;
    });
    stili_ = std::move(nuova);
    sgr_noti_.fill(SgrNoto{});
    limite_stili_ = std::max<std::size_t>(limite_stili_, stili_.size() * 2);
    penna_id_ = stili_.indice(penna_);
    vuoto_id_ = stili_.indice(Stile{colore::testo, penna_.sfondo, 0});
    sfondo_vuoto_ = penna_.sfondo;
}

// Half of a wide character that is overwritten takes the other half with it.
void Emulatore::rompi_larghi(Riga& r, std::uint16_t da, std::uint16_t a) {
    auto& c = r.celle;
    if (da < c.size() && da > 0 && (c[da].c & Cella::spaziatore)) c[da - 1] = Cella{' ', c[da - 1].stile};
    if (a > 0 && a < c.size() && (c[a - 1].c & Cella::largo)) c[a] = Cella{' ', c[a].stile};
}

void Emulatore::togli_extra(Riga& r, std::uint16_t da, std::uint16_t a) {
    if (!r.extra) return;
    auto& e = *r.extra;
    std::erase_if(e, [&](const Extra& x) { return x.colonna >= da && x.colonna < a; });
    if (e.empty()) r.extra.reset();
}

void Emulatore::sposta_extra(Riga& r, std::uint16_t da, int delta) {
    if (!r.extra) return;
    for (auto& x : *r.extra)
        if (x.colonna >= da) x.colonna = static_cast<std::uint16_t>(x.colonna + delta);
}

namespace {

// Cells from ASCII bytes. Words are short and of every length, so a run of 4 to 16 is written as four blocks of
// four cells at offsets spread evenly over it: which cells are written twice does not matter, and no branch
// depends on the exact length.
#if defined(__SSE2__)
[[gnu::always_inline]] inline void quattro_celle(Cella* c, const std::uint8_t* t, __m128i stile) {
    std::uint32_t byte;
    std::memcpy(&byte, t, sizeof byte);
    const __m128i zero = _mm_setzero_si128();
    __m128i caratteri = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(byte)), zero), zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(c), _mm_unpacklo_epi32(caratteri, stile));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(c + 2), _mm_unpackhi_epi32(caratteri, stile));
}

[[gnu::always_inline]] inline void otto_celle(Cella* c, const std::uint8_t* t, __m128i stile) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i sedici = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(t)), zero);
    const __m128i bassi = _mm_unpacklo_epi16(sedici, zero), alti = _mm_unpackhi_epi16(sedici, zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(c), _mm_unpacklo_epi32(bassi, stile));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(c + 2), _mm_unpackhi_epi32(bassi, stile));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(c + 4), _mm_unpacklo_epi32(alti, stile));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(c + 6), _mm_unpackhi_epi32(alti, stile));
}

[[gnu::always_inline]] inline void copia_celle(Cella* c, const std::uint8_t* t, std::size_t k, std::uint32_t stile) {
    if (k < 4) {
        c[0] = Cella{t[0], stile};
        c[k / 2] = Cella{t[k / 2], stile};
        c[k - 1] = Cella{t[k - 1], stile};
        return;
    }
    const __m128i s = _mm_set1_epi32(static_cast<int>(stile));
    if (k <= 16) {
        const std::size_t passo = ((k - 2) * 0x5556) >> 16;  // (k - 4) / 3 rounded up, at most 4
        quattro_celle(c, t, s);
        quattro_celle(c + passo, t + passo, s);
        quattro_celle(c + k - 4 - passo, t + k - 4 - passo, s);
        quattro_celle(c + k - 4, t + k - 4, s);
        return;
    }
    std::size_t i = 0;
    for (; i + 8 <= k; i += 8) otto_celle(c + i, t + i, s);
    otto_celle(c + k - 8, t + k - 8, s);
}
#else
[[gnu::always_inline]] inline void copia_celle(Cella* c, const std::uint8_t* t, std::size_t k, std::uint32_t stile) {
    for (std::size_t i = 0; i < k; ++i) c[i] = Cella{t[i], stile};
}
#endif

}  // namespace

Riga& Emulatore::prepara_scrittura() {
    assicura_penna();
    if (a_capo_pendente_) {
        if (modi_.a_capo_automatico)
            va_a_capo();
        else
            a_capo_pendente_ = false;
    }
    return riga(y_);
}

void Emulatore::scrivi_celle(const std::uint8_t* t, std::size_t n) {
    while (n > 0) {
        Riga& r = prepara_scrittura();
        const std::uint32_t s = penna_id_;
        auto k = static_cast<std::uint16_t>(std::min<std::size_t>(n, colonne_ - x_));
        auto fine = static_cast<std::uint16_t>(x_ + k);
        rompi_larghi(r, x_, fine);
        if (r.extra) togli_extra(r, x_, fine);
        Cella* c = r.celle.data() + x_;
        copia_celle(c, t, k, s);
        r.usate = std::max(r.usate, fine);
        ultimo_ = t[k - 1];
        danneggia(y_);
        t += k;
        n -= k;
        if (fine >= colonne_) {
            x_ = colonne_ - 1;
            a_capo_pendente_ = true;
        } else {
            x_ = fine;
        }
    }
}

void Emulatore::scrivi_carattere(char32_t c) {
    Riga& r = prepara_scrittura();
    rompi_larghi(r, x_, x_ + 1);
    togli_extra(r, x_, x_ + 1);
    r.celle[x_] = Cella{c, penna_id_};
    r.usate = std::max<std::uint16_t>(r.usate, x_ + 1);
    ultimo_ = c;
    danneggia(y_);
    if (x_ + 1 >= colonne_)
        a_capo_pendente_ = true;
    else
        ++x_;
}

void Emulatore::scrivi_largo(char32_t c) {
    Riga* riga_corrente = &prepara_scrittura();
    if (x_ + 1 >= colonne_) {
        if (!modi_.a_capo_automatico || colonne_ < 2) return;  // a wide character never fits: dropped
        va_a_capo();
        riga_corrente = &riga(y_);
    }
    if (modi_.inserimento) inserisci_celle(2);
    Riga& r = *riga_corrente;
    rompi_larghi(r, x_, x_ + 2);
    togli_extra(r, x_, x_ + 2);
    larghi_ = true;
    r.celle[x_] = Cella{c | Cella::largo, penna_id_};
    r.celle[x_ + 1] = Cella{' ' | Cella::spaziatore, penna_id_};
    r.usate = std::max<std::uint16_t>(r.usate, x_ + 2);
    ultimo_ = c;
    danneggia(y_);
    if (x_ + 2 >= colonne_) {
        x_ = colonne_ - 1;
        a_capo_pendente_ = true;
    } else {
        x_ += 2;
    }
}

void Emulatore::aggiungi_zero_larghezza(char32_t c) {
    std::uint16_t colonna;
    if (a_capo_pendente_)
        colonna = x_;
    else if (x_ > 0)
        colonna = x_ - 1;
    else
        return;  // nothing before it on this line to combine with
    Riga& r = riga(y_);
    if ((r.celle[colonna].c & Cella::spaziatore) && colonna > 0) --colonna;
    if (!r.extra) r.extra = std::make_unique<std::vector<Extra>>();
    auto& e = *r.extra;
    auto it = std::lower_bound(e.begin(), e.end(), colonna,
                               [](const Extra& x, std::uint16_t col) { return x.colonna < col; });
    if (it == e.end() || it->colonna != colonna) it = e.insert(it, Extra{colonna, {}});
    if (it->testo.size() < massimi_zero_larghezza) it->testo.push_back(c);
    danneggia(y_);
}

// A word that ends before the last column of the cursor's line, in the ASCII set and outside insert mode.
[[gnu::always_inline]] inline bool Emulatore::stampa_ascii_subito(const std::uint8_t* testo, std::size_t n) {
    // 0 < n < colonne_ - x_, in one comparison.
    if (!testo_diretto_ || a_capo_pendente_ || n - 1 >= std::size_t(colonne_ - x_) - 1) return false;
    assicura_penna();
    Riga& r = riga(y_);
    auto fine = static_cast<std::uint16_t>(x_ + n);
    Cella* c = r.celle.data();
    // Only a wide character cut at either end, or zero-width characters on the cells, ask for more work.
    if ((larghi_ && ((c[x_].c & Cella::spaziatore) | (c[fine - 1].c & Cella::largo))) || r.extra) {
        rompi_larghi(r, x_, fine);
        togli_extra(r, x_, fine);
    }
    copia_celle(c + x_, testo, n, penna_id_);
    r.usate = std::max(r.usate, fine);
    ultimo_ = testo[n - 1];
    danneggia(y_);
    x_ = fine;
    return true;
}

void Emulatore::stampa_ascii(const std::uint8_t* testo, std::size_t n) {
    if (stampa_ascii_subito(testo, n)) return;
    if (!testo_diretto_) {
        for (std::size_t i = 0; i < n; ++i) stampa(testo[i]);
        return;
    }
    scrivi_celle(testo, n);
}

namespace {

// Up to seven parameters below 256 with their count, in one word that is never 0; 0 for any other list.
std::uint64_t chiave_sgr(const std::uint16_t* valori, std::size_t n) {
    if (n > 7) return 0;
    std::uint64_t chiave = n;
    for (std::size_t i = 0; i < n; ++i) {
        if (valori[i] > 0xFF) return 0;
        chiave |= std::uint64_t(valori[i]) << (8 * (i + 1));
    }
    return chiave;
}

// The first of the two slots of `sgr_noti_` a list may take, always even; the other is next to it. Two lists that
// share a pair then share both its slots, so that neither pushes the other out. The high half is folded in first:
// lists that differ only in their last bytes ("01;32", "01;34") would otherwise share a pair.
std::size_t posto_sgr(std::uint64_t chiave) {
    return ((chiave ^ chiave >> 32) * 0x9E3779B97F4A7C15ull) >> 59 << 1;
}

}  // namespace

// The slot that knows the list `chiave`, or none. Two slots a list: the newest in the first, the one it pushed out
// in the second. Which of the two is taken by arithmetic, not by a branch: two lists that share a pair and come in
// no order would have a branch on the first slot guess wrong half the time.
[[gnu::always_inline]] inline const Emulatore::SgrNoto* Emulatore::sgr_noto(std::uint64_t chiave) const {
    const std::size_t posto = posto_sgr(chiave);
    const SgrNoto& noto = sgr_noti_[posto | static_cast<std::size_t>(sgr_noti_[posto].chiave != chiave)];
    return noto.chiave == chiave ? &noto : nullptr;
}

[[gnu::always_inline]] inline void Emulatore::prendi_penna(const SgrNoto& noto) {
    penna_ = noto.penna;
    penna_id_ = noto.id;
    vuoto_id_ = noto.vuoto;
    sfondo_vuoto_ = penna_.sfondo;
    penna_sporca_ = false;
}

// A list the pen took from the default pen before, known by its bytes: applied without reading it.
[[gnu::always_inline]] inline bool Emulatore::sgr_subito(std::uint64_t testo) {
    if (!(penna_ == Stile{})) return false;
    const SgrNoto* noto = sgr_noto(testo);
    if (!noto) {
        testo_sgr_ = testo;
        return false;
    }
    prendi_penna(*noto);
    return true;
}

std::size_t Emulatore::terra(Analizzatore& a, const std::uint8_t* p, std::size_t n) { return a.terra(*this, p, n); }

void Emulatore::sgr(const std::uint16_t* valori, std::size_t n) {
    if (n == 0) {
        // The reset that closes every coloured word: the default style is always slot 0, and so is the style of
        // blank cells on the default background.
        penna_ = Stile{};
        penna_id_ = vuoto_id_ = 0;
        sfondo_vuoto_ = colore::sfondo;
        penna_sporca_ = false;
        testo_sgr_ = 0;
        return;
    }
    const std::uint64_t testo = std::exchange(testo_sgr_, 0);
    const std::uint64_t chiave = penna_ == Stile{} ? (testo != 0 ? testo : chiave_sgr(valori, n)) : 0;
    const SgrNoto* noto = chiave != 0 ? sgr_noto(chiave) : nullptr;
    if (!noto) {
        sgr_nuovo(valori, n, chiave);
        return;
    }
    prendi_penna(*noto);
}

// SGR that was not remembered; the list is remembered when `chiave` is not 0. Kept out of line, so that the common
// path above takes no stack frame.
[[gnu::noinline]] void Emulatore::sgr_nuovo(const std::uint16_t* valori, std::size_t n, std::uint64_t chiave) {
    applica_sgr(penna_, ParametriPiani{valori, n});
    penna_sporca_ = true;
    if (chiave == 0) return;
    aggiorna_penna();  // may compact the style table, which empties the slots: they are filled after
    const std::size_t posto = posto_sgr(chiave);
    sgr_noti_[posto ^ 1] = sgr_noti_[posto];
    sgr_noti_[posto] = {chiave, penna_, penna_id_, vuoto_id_};
}

void Emulatore::stampa(char32_t c) {
    if (c < 0x80) c = traduci_set(static_cast<std::uint8_t>(c));
    int larghezza = c < 0x80 ? 1 : larghezza_carattere(c);
    if (larghezza == 0) {
        aggiungi_zero_larghezza(c);
        return;
    }
    if (larghezza >= 2) {
        scrivi_largo(c);
        return;
    }
    if (modi_.inserimento) {
        prepara_scrittura();
        inserisci_celle(1);
    }
    scrivi_carattere(c);
}

// Wide characters that fit on the line go straight into the cells; everything else takes `stampa`.
void Emulatore::stampa_caratteri(const char32_t* t, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        if (modi_.inserimento || a_capo_pendente_) {
            stampa(t[i++]);
            continue;
        }
        assicura_penna();
        Riga& r = riga(y_);
        Cella* c = r.celle.data();
        const std::uint32_t s = penna_id_;
        // What the run needs is kept in locals while it lasts: the cell stores could otherwise be taken to change it.
        std::uint16_t x = x_;
        const int ultima = colonne_ - 2;  // one at the last two columns leaves a wrap pending: left to `stampa`
        const bool extra = r.extra != nullptr;
        const std::size_t inizio = i;
        while (i < n && x < ultima && carattere_largo(t[i])) {
            // Only a wide character cut at either end, or zero-width characters on the cells, ask for more work.
            if (((c[x].c & Cella::spaziatore) | (c[x + 1].c & Cella::largo)) || extra) {
                rompi_larghi(r, x, x + 2);
                togli_extra(r, x, x + 2);
            }
            c[x] = Cella{t[i] | Cella::largo, s};
            c[x + 1] = Cella{' ' | Cella::spaziatore, s};
            x += 2;
            ++i;
        }
        if (i > inizio) {
            larghi_ = true;
            x_ = x;
            r.usate = std::max(r.usate, x);
            ultimo_ = t[i - 1];
            danneggia(y_);
        }
        if (i < n) stampa(t[i++]);
    }
}

void Emulatore::va_a_capo() {
    riga(y_).a_capo = true;
    danneggia(y_);
    indice();
    x_ = 0;
    a_capo_pendente_ = false;
}

void Emulatore::indice() {
    if (y_ != fondo_) {
        if (y_ + 1 < righe_) ++y_;
    } else if (cima_ == 0 && fondo_ + 1 == righe_) {
        scorri_schermo(!alternativo_attivo_ && capacita_storia_ > 0);
        danno_tutto_ = true;
    } else {
        scorri_su(cima_, fondo_, 1, true);
    }
}

void Emulatore::indice_inverso() {
    if (y_ == cima_)
        scorri_giu(cima_, fondo_, 1);
    else if (y_ > 0)
        --y_;
}

void Emulatore::danneggia_da(std::uint16_t da, std::uint16_t a) {
    std::fill(danno_.begin() + da, danno_.begin() + a, 1);
}

// Rotates the lines of a partial region by n, upward or downward; the lines that come round are then cleared.
void Emulatore::ruota_regione(std::uint16_t cima, std::uint16_t fondo, std::size_t n, bool su) {
    auto& s = *schermo_;
    std::vector<Riga> regione;
    regione.reserve(fondo - cima + 1u);
    for (std::size_t y = cima; y <= fondo; ++y) regione.push_back(std::move(s[y]));
    auto perno = su ? regione.begin() + static_cast<std::ptrdiff_t>(n) : regione.end() - static_cast<std::ptrdiff_t>(n);
    std::rotate(regione.begin(), perno, regione.end());
    for (std::size_t y = cima; y <= fondo; ++y) s[y] = std::move(regione[y - cima]);
}

// The whole screen moves up a line: the top line leaves, into the history when asked, and comes round as the new
// bottom line, cleared. The caller marks the damage.
void Emulatore::scorri_schermo(bool verso_storia) {
    auto& s = *schermo_;
    Riga& r = s[0];
    if (verso_storia) in_storia(std::move(r));
    s.inizio = s.inizio + 1 == righe_ ? 0 : s.inizio + 1;
    if (r.celle.size() != colonne_) r.celle.resize(colonne_);
    // A line the history took is all default blanks already.
    if (r.usate == 0 && !r.extra && vuota() == Cella{})
        r.a_capo = false;
    else
        pulisci(r);
}

void Emulatore::scorri_su(std::uint16_t cima, std::uint16_t fondo, std::size_t n, bool verso_storia) {
    n = std::min<std::size_t>(n, fondo - cima + 1);
    if (n == 0) return;
    if (cima == 0 && fondo + 1 == righe_) {
        verso_storia = verso_storia && !alternativo_attivo_ && capacita_storia_ > 0;
        for (std::size_t i = 0; i < n; ++i) scorri_schermo(verso_storia);
        // Every line of the screen moved: the same as damaging each one, without touching each flag.
        danno_tutto_ = true;
        return;
    }
    ruota_regione(cima, fondo, n, true);
    auto& s = *schermo_;
    for (std::size_t y = fondo + 1 - n; y <= fondo; ++y) {
        if (s[y].celle.size() != colonne_) s[y].celle.resize(colonne_);
        pulisci(s[y]);
    }
    danneggia_da(cima, fondo + 1);
}

void Emulatore::scorri_giu(std::uint16_t cima, std::uint16_t fondo, std::size_t n) {
    auto& s = *schermo_;
    n = std::min<std::size_t>(n, fondo - cima + 1);
    if (n == 0) return;
    if (cima == 0 && fondo + 1 == righe_)
        s.inizio = (s.inizio + righe_ - n % righe_) % righe_;
    else
        ruota_regione(cima, fondo, n, false);
    for (std::size_t y = cima; y < cima + n; ++y) pulisci(s[y]);
    danneggia_da(cima, fondo + 1);
}

// A line that leaves the top of the primary screen. It is copied without its trailing blanks, so that ordinary
// output costs well under a full line; the grid keeps the full-width line for reuse, left all default blanks.
inline void Emulatore::in_storia(Riga&& r) {
    std::size_t n = std::min<std::size_t>(r.celle.size(), r.usate);
    std::size_t minimo = 0;
    if (r.extra && !r.extra->empty()) minimo = r.extra->back().colonna + 1u;
    while (n > minimo && r.celle[n - 1] == Cella{}) --n;
    storia_.aggiungi(std::span<Cella>(r.celle.data(), n), std::move(r.extra), r.a_capo);
    r.usate = 0;
    r.celle.resize(colonne_);
    // A view scrolled back stays on the lines it shows.
    if (spostamento_ > 0) {
        spostamento_ = static_cast<std::uint32_t>(std::min<std::size_t>(spostamento_ + 1u, storia_.size()));
        danno_tutto_ = true;
    }
}

void Emulatore::cancella_celle(std::uint16_t y, std::uint16_t da, std::uint16_t a) {
    a = std::min(a, colonne_);
    if (da >= a) return;
    Riga& r = riga(y);
    rompi_larghi(r, da, a);
    togli_extra(r, da, a);
    riempi(r.celle.data() + da, a - da, vuota());
    if (vuota() != Cella{}) r.usate = std::max(r.usate, a);
    danneggia(y);
}

void Emulatore::cancella_schermo(int modo) {
    switch (modo) {
    case 0:
        cancella_celle(y_, x_, colonne_);
        for (std::uint16_t y = y_ + 1; y < righe_; ++y) pulisci(riga(y));
        danneggia_da(y_, righe_);
        break;
    case 1:
        for (std::uint16_t y = 0; y < y_; ++y) pulisci(riga(y));
        cancella_celle(y_, 0, x_ + 1);
        danneggia_da(0, y_ + 1);
        break;
    case 2:
        for (auto& r : *schermo_) pulisci(r);
        danneggia_da(0, righe_);
        break;
    case 3:
        storia_.azzera();
        if (spostamento_ != 0) danno_tutto_ = true;
        spostamento_ = 0;
        break;
    default:
        break;
    }
}

void Emulatore::cancella_riga(int modo) {
    switch (modo) {
    case 0: cancella_celle(y_, x_, colonne_); break;
    case 1: cancella_celle(y_, 0, x_ + 1); break;
    case 2: cancella_celle(y_, 0, colonne_); break;
    default: break;
    }
}

void Emulatore::inserisci_celle(std::size_t n) {
    auto k = static_cast<std::uint16_t>(std::min<std::size_t>(n, colonne_ - x_));
    if (k == 0) return;
    Riga& r = riga(y_);
    rompi_larghi(r, x_, x_);
    auto& c = r.celle;
    std::uint16_t resta = colonne_ - k;  // cells [x_, resta) move right by k
    if (resta > x_ && (c[resta - 1].c & Cella::largo)) c[resta - 1] = Cella{' ', c[resta - 1].stile};
    togli_extra(r, resta, colonne_);
    std::move_backward(c.begin() + x_, c.begin() + resta, c.begin() + colonne_);
    std::fill(c.begin() + x_, c.begin() + x_ + k, vuota());
    sposta_extra(r, x_, k);
    r.usate = colonne_;
    a_capo_pendente_ = false;
    danneggia(y_);
}

void Emulatore::elimina_celle(std::size_t n) {
    auto k = static_cast<std::uint16_t>(std::min<std::size_t>(n, colonne_ - x_));
    if (k == 0) return;
    Riga& r = riga(y_);
    rompi_larghi(r, x_, x_ + k);
    auto& c = r.celle;
    togli_extra(r, x_, x_ + k);
    std::move(c.begin() + x_ + k, c.end(), c.begin() + x_);
    std::fill(c.end() - k, c.end(), vuota());
    sposta_extra(r, x_ + k, -static_cast<int>(k));
    r.usate = colonne_;
    a_capo_pendente_ = false;
    danneggia(y_);
}

void Emulatore::inserisci_righe(std::size_t n) {
    if (y_ < cima_ || y_ > fondo_) return;
    scorri_giu(y_, fondo_, n);
    x_ = 0;
    a_capo_pendente_ = false;
}

void Emulatore::elimina_righe(std::size_t n) {
    if (y_ < cima_ || y_ > fondo_) return;
    scorri_su(y_, fondo_, n, false);
    x_ = 0;
    a_capo_pendente_ = false;
}

void Emulatore::ripeti(std::size_t n) {
    if (ultimo_ == 0) return;
    n = std::min<std::size_t>(n, std::size_t(colonne_) * righe_);
    if (ultimo_ < 0x80 && testo_diretto_) {
        std::vector<std::uint8_t> t(n, static_cast<std::uint8_t>(ultimo_));
        scrivi_celle(t.data(), n);
        return;
    }
    char32_t c = ultimo_;
    for (std::size_t i = 0; i < n; ++i) stampa(c);
}

void Emulatore::allinea_schermo() {
    for (auto& r : *schermo_) {
        pulisci(r);
        std::fill(r.celle.begin(), r.celle.end(), Cella{'E', 0});
        r.usate = colonne_;
    }
    cima_ = 0;
    fondo_ = righe_ - 1;
    x_ = y_ = 0;
    a_capo_pendente_ = false;
    danno_tutto_ = true;
}

void Emulatore::ridimensiona_schermo(Griglia& griglia, bool primario, std::uint16_t colonne,
                                     std::uint16_t righe) {
    griglia.linearizza();
    auto& s = griglia.righe;
    for (auto& r : s) {
        togli_extra(r, colonne, 0xFFFF);
        r.celle.resize(colonne, vuota());
        r.usate = colonne;
        if (colonne > 0 && (r.celle[colonne - 1].c & Cella::largo)) r.celle[colonne - 1] = vuota();
        if (colonne > 0 && (r.celle[0].c & Cella::spaziatore)) r.celle[0] = vuota();
    }
    bool attivo = (&griglia == schermo_);
    std::uint16_t vecchie = static_cast<std::uint16_t>(s.size());
    if (righe < vecchie) {
        // Lines above the cursor go into the history so that the cursor stays on screen; the rest is cut below.
        std::uint16_t cy = attivo ? y_ : (primario ? salvato_primario_.y : salvato_alternativo_.y);
        std::size_t su = cy + 1u > righe ? cy + 1u - righe : 0;
        for (std::size_t i = 0; i < su; ++i)
            if (primario && capacita_storia_ > 0) in_storia(std::move(s[i]));
        s.erase(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(su));
        s.resize(righe);
        if (attivo) y_ = static_cast<std::uint16_t>(y_ - su);
    } else if (righe > vecchie) {
        // Lines come back from the history first, as the top of the taller screen.
        std::size_t giu = 0;
        if (primario) {
            giu = std::min<std::size_t>(righe - vecchie, storia_.size());
            for (std::size_t i = 0; i < giu; ++i) {
                Riga r;
                storia_.togli_ultima(r.celle, r.extra, r.a_capo);
                r.usate = static_cast<std::uint16_t>(r.celle.size());
                r.celle.resize(colonne, Cella{});
                s.insert(s.begin(), std::move(r));
            }
        }
        while (s.size() < righe) s.push_back(riga_vuota(colonne));
        if (attivo) y_ = static_cast<std::uint16_t>(y_ + giu);
    }
    griglia.n = s.size();
}

void Emulatore::ridimensiona(std::uint16_t colonne, std::uint16_t righe) {
    colonne = std::max<std::uint16_t>(colonne, 1);
    righe = std::max<std::uint16_t>(righe, 1);
    if (colonne == colonne_ && righe == righe_) return;
    ridimensiona_schermo(primario_, true, colonne, righe);
    ridimensiona_schermo(alternativo_, false, colonne, righe);
    colonne_ = colonne;
    righe_ = righe;
    x_ = std::min<std::uint16_t>(x_, colonne_ - 1);
    y_ = std::min<std::uint16_t>(y_, righe_ - 1);
    a_capo_pendente_ = false;
    for (auto* c : {&salvato_primario_, &salvato_alternativo_}) {
        c->x = std::min<std::uint16_t>(c->x, colonne_ - 1);
        c->y = std::min<std::uint16_t>(c->y, righe_ - 1);
    }
    cima_ = 0;
    fondo_ = righe_ - 1;
    std::size_t vecchie = tab_.size();
    tab_.resize(colonne_, false);
    for (std::size_t x = (vecchie + 7) / 8 * 8; x < colonne_; x += 8) tab_[x] = true;
    danno_.assign(righe_, 0);
    danno_tutto_ = true;
    spostamento_ = static_cast<std::uint32_t>(std::min<std::size_t>(spostamento_, righe_storia()));
}

VistaRiga Emulatore::riga_vista(std::uint16_t riga, RigaLetta& appoggio) const {
    long nucleo = static_cast<long>(riga) - static_cast<long>(spostamento_);
    if (nucleo >= 0) {
        const Riga& r = (*schermo_)[static_cast<std::size_t>(nucleo)];
        const std::size_t usate = std::min<std::size_t>(r.usate, r.celle.size());
        return {std::span<const Cella>(r.celle.data(), usate), r.extra.get(), r.a_capo};
    }
    std::size_t dal_fondo = static_cast<std::size_t>(-nucleo - 1);
    storia_.leggi(storia_.size() - 1 - dal_fondo, appoggio);
    return appoggio.vista();
}

std::size_t Emulatore::righe_storia() const { return alternativo_attivo_ ? 0 : storia_.size(); }

bool Emulatore::scorri_vista(std::int32_t delta) {
    auto somma = static_cast<std::int32_t>(spostamento_ + static_cast<std::uint32_t>(delta));
    std::uint32_t nuovo = somma < 0 ? 0u : static_cast<std::uint32_t>(somma);
    nuovo = static_cast<std::uint32_t>(std::min<std::size_t>(nuovo, righe_storia()));
    if (nuovo == spostamento_) return false;
    spostamento_ = nuovo;
    danno_tutto_ = true;
    return true;
}

bool Emulatore::scorri_in_fondo() {
    if (spostamento_ == 0) return false;
    spostamento_ = 0;
    danno_tutto_ = true;
    return true;
}

Danni Emulatore::danni() const {
    Danni d;
    d.cursore = {riga_cursore_danno_, y_};
    if (danno_tutto_ || modi_.inserimento) {
        d.tutto = true;
        return d;
    }
    for (std::uint16_t y = 0; y < righe_; ++y)
        if (danno_[y] || y == y_ || y == riga_cursore_danno_) d.righe.push_back(y);
    return d;
}

void Emulatore::azzera_danni() {
    std::fill(danno_.begin(), danno_.end(), 0);
    danno_tutto_ = false;
    riga_cursore_danno_ = y_;
}

std::uint16_t Emulatore::cursore_colonna() const {
    const auto& c = (*schermo_)[y_].celle;
    if (x_ > 0 && x_ < c.size() && (c[x_].c & Cella::spaziatore)) return x_ - 1;
    return x_;
}

std::size_t Emulatore::memoria_storia() const { return storia_.memoria(); }

}  // namespace tessivar::terminale
