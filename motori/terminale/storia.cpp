#include "motori/terminale/storia.hpp"

#include "motori/terminale/larghezza.hpp"

#include <algorithm>
#include <array>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessivar::terminale {

namespace {

// UTF-8 of any value a cell's character field can hold (21 bits): the history is read back only by this file, so
// surrogates and values past U+10FFFF, which never come from the parser, need no check of their own.
inline std::uint8_t* metti_utf8(std::uint8_t* p, std::uint32_t c) {
    if (c < 0x80) {
        *p = static_cast<std::uint8_t>(c);
        return p + 1;
    }
    if (c < 0x800) {
        p[0] = static_cast<std::uint8_t>(0xC0 | c >> 6);
        p[1] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        return p + 2;
    }
    if (c < 0x10000) {
        p[0] = static_cast<std::uint8_t>(0xE0 | c >> 12);
        p[1] = static_cast<std::uint8_t>(0x80 | (c >> 6 & 0x3F));
        p[2] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        return p + 3;
    }
    p[0] = static_cast<std::uint8_t>(0xF0 | (c >> 18 & 0x07));
    p[1] = static_cast<std::uint8_t>(0x80 | (c >> 12 & 0x3F));
    p[2] = static_cast<std::uint8_t>(0x80 | (c >> 6 & 0x3F));
    p[3] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    return p + 4;
}

inline std::uint32_t prendi_utf8(const std::uint8_t*& p) {
    const std::uint32_t b = *p;
    if (b < 0x80) {
        p += 1;
        return b;
    }
    if (b < 0xE0) {
        const std::uint32_t c = (b & 0x1F) << 6 | (p[1] & 0x3Fu);
        p += 2;
        return c;
    }
    if (b < 0xF0) {
        const std::uint32_t c = (b & 0x0F) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
        p += 3;
        return c;
    }
    const std::uint32_t c = (b & 0x07) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
    p += 4;
    return c;
}

template <typename T>
inline void metti(std::vector<std::uint8_t>& v, T valore) {
    const std::size_t n = v.size();
    v.resize(n + sizeof valore);
    std::memcpy(v.data() + n, &valore, sizeof valore);
}

template <typename T>
inline T prendi(const std::uint8_t*& p) {
    T valore;
    std::memcpy(&valore, p, sizeof valore);
    p += sizeof valore;
    return valore;
}

// The most bytes a line of n cells can take: four of text and a style run a cell, a cell listed apart, the
// zero-width characters with their entries, and what a short copy writes past the end.
std::size_t massimo_byte(std::size_t n, const std::vector<Extra>* extra) {
    std::size_t m = 16 * n + 16;
    if (extra)
        for (const auto& e : *extra) m += 4 + 4 * e.testo.size();
    return m;
}

// Default blanks over the n cells a line left behind.
void svuota(Cella* c, std::size_t n) {
#if defined(__SSE2__)
    static_assert(sizeof(Cella) == 8 && Cella{}.c == ' ' && Cella{}.stile == 0);
    const __m128i vuote = _mm_set_epi32(0, ' ', 0, ' ');
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        auto* d = reinterpret_cast<__m128i*>(c + i);
        _mm_storeu_si128(d, vuote);
        _mm_storeu_si128(d + 1, vuote);
        _mm_storeu_si128(d + 2, vuote);
        _mm_storeu_si128(d + 3, vuote);
    }
    if (i == n) return;
    if (n >= 8) {  // the last eight, over some already blank
        auto* d = reinterpret_cast<__m128i*>(c + n - 8);
        _mm_storeu_si128(d, vuote);
        _mm_storeu_si128(d + 1, vuote);
        _mm_storeu_si128(d + 2, vuote);
        _mm_storeu_si128(d + 3, vuote);
        return;
    }
    for (; i + 2 <= n; i += 2) _mm_storeu_si128(reinterpret_cast<__m128i*>(c + i), vuote);
    if (i < n) c[i] = Cella{};
#else
    std::fill_n(c, n, Cella{});
#endif
}

// A few bytes, eight at a time: up to seven more past the end are written, which the room a line is given allows.
inline void copia_corta(std::uint8_t* a, const std::uint8_t* da, std::size_t n) {
    for (std::size_t k = 0; k < n; k += 8) std::memcpy(a + k, da + k, 8);
}

// A style run starting at `colonna`, kept only when the style changes: it is written either way, and the place of
// the next one moves past it only then, so that coloured words cost no branch.
[[gnu::always_inline]] inline void passo(std::uint8_t*& p, std::uint32_t& stile, std::size_t colonna,
                                         std::uint32_t nuovo) {
    const auto x = static_cast<std::uint16_t>(colonna);
    std::memcpy(p, &x, 2);
    std::memcpy(p + 2, &nuovo, 4);
    p += nuovo != stile ? 6 : 0;
    stile = nuovo;
}

// For the eight cells of a step, by where the style changes (a bit a cell): the place of each cell's run among the
// runs kept, six bytes a run, and in the ninth place the bytes they take.
constexpr auto posti_passi = [] {
    std::array<std::array<std::uint8_t, 9>, 256> t{};
    for (unsigned m = 0; m < 256; ++m) {
        unsigned tenuti = 0;
        for (unsigned k = 0; k < 8; ++k) {
            t[m][k] = static_cast<std::uint8_t>(6 * tenuti);
            tenuti += m >> k & 1;
        }
        t[m][8] = static_cast<std::uint8_t>(6 * tenuti);
    }
    return t;
}();

// Eight cells at `c` (column `colonna`) when all are ASCII: their characters to `testo` as bytes, and a style run
// for every cell from the `nuove`-th on whose style differs from the one before it (`stile` before the first).
// Answers false, having written nothing, when a cell is not ASCII.
[[gnu::always_inline]] inline bool otto_ascii(const Cella* c, unsigned nuove, std::size_t colonna,
                                              std::uint32_t& stile, std::uint8_t* testo, std::uint8_t*& passi) {
#if defined(__SSE2__)
    const auto* d = reinterpret_cast<const __m128i*>(c);
    const __m128i x0 = _mm_loadu_si128(d), x1 = _mm_loadu_si128(d + 1), x2 = _mm_loadu_si128(d + 2),
                  x3 = _mm_loadu_si128(d + 3);
    auto f = [](__m128i x) { return _mm_castsi128_ps(x); };
    // Characters and styles apart, four cells a register.
    const __m128i ca = _mm_castps_si128(_mm_shuffle_ps(f(x0), f(x1), _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i cb = _mm_castps_si128(_mm_shuffle_ps(f(x2), f(x3), _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i sa = _mm_castps_si128(_mm_shuffle_ps(f(x0), f(x1), _MM_SHUFFLE(3, 1, 3, 1)));
    const __m128i sb = _mm_castps_si128(_mm_shuffle_ps(f(x2), f(x3), _MM_SHUFFLE(3, 1, 3, 1)));
    const __m128i ascii = _mm_cmpeq_epi32(_mm_and_si128(_mm_or_si128(ca, cb), _mm_set1_epi32(~0x7F)),
                                          _mm_setzero_si128());
    // The common case first: every cell in the style the line is in.
    const __m128i s = _mm_set1_epi32(static_cast<int>(stile));
    const __m128i tutte = _mm_and_si128(ascii, _mm_and_si128(_mm_cmpeq_epi32(sa, s), _mm_cmpeq_epi32(sb, s)));
    if (_mm_movemask_epi8(tutte) != 0xFFFF) {
        if (_mm_movemask_epi8(ascii) != 0xFFFF) return false;
        // Each style beside the one of the cell before.
        const __m128i pa = _mm_or_si128(_mm_slli_si128(sa, 4), _mm_cvtsi32_si128(static_cast<int>(stile)));
        const __m128i pb = _mm_or_si128(_mm_slli_si128(sb, 4), _mm_srli_si128(sa, 12));
        const unsigned uguali = unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(sa, pa)))) |
                                unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(sb, pb)))) << 4;
        // Each cell's run made in the registers (column and style in the low six bytes of a word) and stored at
        // its place among the runs kept: a cell whose style does not change takes the place of the next run kept,
        // which is stored after it. Coloured words change the style every few cells, too often and too
        // irregularly for a branch.
        const __m128i stili = _mm_set_epi32(-1, 0, -1, 0);
        const __m128i da = _mm_set1_epi64x(static_cast<long long>(colonna));
        auto voce = [&](__m128i x, int k) {
            return _mm_or_si128(_mm_srli_epi64(_mm_and_si128(x, stili), 16), _mm_add_epi64(da, _mm_set_epi64x(k + 1, k)));
        };
        alignas(16) std::uint64_t voci[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(voci), voce(x0, 0));
        _mm_store_si128(reinterpret_cast<__m128i*>(voci + 2), voce(x1, 2));
        _mm_store_si128(reinterpret_cast<__m128i*>(voci + 4), voce(x2, 4));
        _mm_store_si128(reinterpret_cast<__m128i*>(voci + 6), voce(x3, 6));
        const auto& posti = posti_passi[~uguali & (0xFFu << nuove) & 0xFFu];
        for (unsigned k = 0; k < 8; ++k) std::memcpy(passi + posti[k], &voci[k], 8);
        passi += posti[8];
        stile = c[7].stile;
    }
    const __m128i sedici = _mm_packs_epi32(ca, cb);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(testo), _mm_packus_epi16(sedici, sedici));
    return true;
#else
    (void)c, (void)nuove, (void)colonna, (void)stile, (void)testo, (void)passi;
    return false;
#endif
}

// Four wide characters of three UTF-8 bytes at `c`, each with its spacer, all eight cells in style `stile`: their
// twelve bytes to `testo` (and two more, which what follows writes over or which lie in the room the line was
// given). Answers false, having written nothing, for anything else.
[[gnu::always_inline]] inline bool quattro_larghi(const Cella* c, std::uint32_t stile, const std::uint64_t* larghi,
                                                  std::uint8_t* testo) {
#if defined(__SSE2__)
    const auto* d = reinterpret_cast<const __m128i*>(c);
    auto f = [](__m128i x) { return _mm_castsi128_ps(x); };
    auto i = [](__m128 x) { return _mm_castps_si128(x); };
    const __m128 x0 = f(_mm_loadu_si128(d)), x1 = f(_mm_loadu_si128(d + 1)), x2 = f(_mm_loadu_si128(d + 2)),
                 x3 = f(_mm_loadu_si128(d + 3));
    const __m128 ca = _mm_shuffle_ps(x0, x1, _MM_SHUFFLE(2, 0, 2, 0));  // wide, spacer, wide, spacer
    const __m128 cb = _mm_shuffle_ps(x2, x3, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128i v = _mm_xor_si128(i(_mm_shuffle_ps(ca, cb, _MM_SHUFFLE(2, 0, 2, 0))),
                                    _mm_set1_epi32(static_cast<int>(Cella::largo)));
    const __m128i spazi = i(_mm_shuffle_ps(ca, cb, _MM_SHUFFLE(3, 1, 3, 1)));
    const __m128i sa = i(_mm_shuffle_ps(x0, x1, _MM_SHUFFLE(3, 1, 3, 1)));
    const __m128i sb = i(_mm_shuffle_ps(x2, x3, _MM_SHUFFLE(3, 1, 3, 1)));
    const __m128i s = _mm_set1_epi32(static_cast<int>(stile)), zero = _mm_setzero_si128();
    // Spacers, marked characters from U+0800 to U+FFFF, one style.
    const __m128i buoni = _mm_and_si128(
        _mm_and_si128(_mm_cmpeq_epi32(spazi, _mm_set1_epi32(' ' | Cella::spaziatore)),
                      _mm_cmpeq_epi32(_mm_and_si128(v, _mm_set1_epi32(static_cast<int>(0xFFFF0000))), zero)),
        _mm_and_si128(_mm_cmpeq_epi32(sa, s), _mm_cmpeq_epi32(sb, s)));
    const __m128i corti = _mm_cmpeq_epi32(_mm_and_si128(v, _mm_set1_epi32(0xF800)), zero);
    if (_mm_movemask_epi8(_mm_andnot_si128(corti, buoni)) != 0xFFFF) return false;
    alignas(16) std::uint32_t car[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(car), v);
    auto bit = [&](std::uint32_t x) { return larghi[x >> 6] >> (x & 63); };
    if (!(bit(car[0]) & bit(car[1]) & bit(car[2]) & bit(car[3]) & 1)) return false;
    // Three bytes a character in the low 24 bits of its lane, then two lanes to six bytes in each half.
    const __m128i tre = _mm_or_si128(
        _mm_or_si128(_mm_srli_epi32(v, 12), _mm_set1_epi32(0xE0)),
        _mm_or_si128(_mm_slli_epi32(_mm_or_si128(_mm_and_si128(_mm_srli_epi32(v, 6), _mm_set1_epi32(0x3F)),
                                                 _mm_set1_epi32(0x80)),
                                    8),
                     _mm_slli_epi32(_mm_or_si128(_mm_and_si128(v, _mm_set1_epi32(0x3F)), _mm_set1_epi32(0x80)), 16)));
    const __m128i sei = _mm_or_si128(_mm_and_si128(tre, _mm_set_epi32(0, 0xFFFFFF, 0, 0xFFFFFF)),
                                     _mm_and_si128(_mm_srli_epi64(tre, 8),
                                                   _mm_set_epi32(0xFFFF, static_cast<int>(0xFF000000), 0xFFFF,
                                                                 static_cast<int>(0xFF000000))));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(testo), sei);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(testo + 6), _mm_srli_si128(sei, 8));
    return true;
#else
    (void)c, (void)stile, (void)larghi, (void)testo;
    return false;
#endif
}

// One line being packed, a cell (or a wide character with its spacer) at a time.
struct Impacchettatore {
    const Cella* celle;
    std::size_t n;
    std::uint8_t* testo;
    std::uint8_t* passi;  // room for a run a cell and two more: a step may store eight bytes past its last run
    std::vector<std::uint8_t>& eccezioni;
    std::size_t i = 0;
    std::uint32_t stile = 0;
    bool ascii = true;

    void cella() {
        const Cella x = celle[i];
        passo(passi, stile, i, x.stile);
        if (x.c < 0x80) {
            *testo++ = static_cast<std::uint8_t>(x.c);
            ++i;
            return;
        }
        ascii = false;
        const std::uint32_t car = x.c & Cella::carattere;
        if (x.c == car && !carattere_largo(car)) {
            testo = metti_utf8(testo, car);
        } else if (x.c == (car | Cella::largo) && i + 1 < n && celle[i + 1].c == (' ' | Cella::spaziatore) &&
                   carattere_largo(car)) {
            testo = metti_utf8(testo, car);
            ++i;
            passo(passi, stile, i, celle[i].stile);
        } else {
            metti(eccezioni, static_cast<std::uint16_t>(i));
            metti(eccezioni, x.c);
        }
        ++i;
    }
    // Wide characters of three UTF-8 bytes, each with its spacer, for as long as they come (CJK text). Answers
    // whether it took any.
    bool larghi() {
        const std::size_t inizio = i;
        const std::uint64_t* larghi = larghi_bmp.get();
        for (;;) {
            for (; i + 8 <= n && quattro_larghi(celle + i, stile, larghi, testo); i += 8) testo += 12;
            if (i + 1 >= n) break;
            const Cella x = celle[i], y = celle[i + 1];
            const std::uint32_t car = x.c ^ Cella::largo;
            if (car - 0x800 >= 0x10000 - 0x800 || y.c != (' ' | Cella::spaziatore) || !(larghi[car >> 6] >> (car & 63) & 1))
                break;
            if ((x.stile ^ stile) | (y.stile ^ stile)) {
                passo(passi, stile, i, x.stile);
                passo(passi, stile, i + 1, y.stile);
            }
            // The three bytes in one store; the fourth is written over by what follows, or lies in the room the
            // line was given.
            const std::uint32_t byte = (0xE0 | car >> 12) | (0x80 | (car >> 6 & 0x3F)) << 8 | (0x80 | (car & 0x3F)) << 16;
            std::memcpy(testo, &byte, 4);
            testo += 3;
            i += 2;
        }
        if (i == inizio) return false;
        ascii = false;
        return true;
    }
    // Eight cells or the last eight, when all are ASCII; the last eight overlap cells already taken, which were
    // then ASCII too and took a byte each.
    bool otto() {
        if (i + 8 <= n) {
            if (!otto_ascii(celle + i, 0, i, stile, testo, passi)) return false;
            i += 8;
            testo += 8;
            return true;
        }
        if (n < 8) return false;
        const auto prese = static_cast<unsigned>(i - (n - 8));
        if (!otto_ascii(celle + n - 8, prese, n - 8, stile, testo - prese, passi)) return false;
        testo += n - i;
        i = n;
        return true;
    }
    // The zero-width characters of the cells before column `fino`, after the text of their cell. Answers the next
    // entry of `extra` to write.
    std::size_t extra_prima(const std::vector<Extra>& extra, std::size_t e, std::size_t fino,
                            std::vector<std::uint8_t>& voci) {
        for (; e < extra.size() && extra[e].colonna < fino; ++e) {
            const auto k = static_cast<std::uint16_t>(std::min<std::size_t>(extra[e].testo.size(), 0xFFFF));
            for (std::size_t j = 0; j < k; ++j) testo = metti_utf8(testo, extra[e].testo[j] & Cella::carattere);
            metti(voci, extra[e].colonna);
            metti(voci, k);
        }
        return e;
    }
};

}  // namespace

// Packs the line at `uscita`, which has room for `massimo_byte`, and leaves default blanks in its cells; answers
// the bytes written.
std::size_t Storia::codifica(Cella* celle, std::size_t n, const std::vector<Extra>* extra, std::uint8_t* uscita,
                             Linea& l) {
    if (passi_.size() < byte_passo * (n + 2)) passi_.resize(byte_passo * (n + 2));
    extra_.clear();
    eccezioni_.clear();
    Impacchettatore p{celle, n, uscita, passi_.data(), eccezioni_};
    // Where the style runs are gathered: beside the line, or right after its text when that is known to take a
    // byte a cell, so that they need not be copied there.
    const std::uint8_t* passi = passi_.data();
    if (extra && !extra->empty()) {
        for (std::size_t e = 0; p.i < n;) {
            p.cella();
            e = p.extra_prima(*extra, e, p.i, extra_);
        }
    } else {
        // ASCII eight cells a step, with the runs after the text while every step so far was ASCII (the text
        // then ends at uscita + n, and the room of a line holds the runs past it); what is not ASCII is taken a
        // cell at a time, eight cells before the next try.
        p.passi = uscita + n;
        while (p.i < n && p.otto()) {
        }
        if (p.i < n) {
            // The text may now grow past n bytes: the runs so far go beside the line.
            const auto fatti = static_cast<std::size_t>(p.passi - (uscita + n));
            std::memcpy(passi_.data(), uscita + n, fatti);
            p.passi = passi_.data() + fatti;
            while (p.i < n) {
                if (p.otto() || p.larghi()) continue;
                for (const std::size_t fine = std::min(n, p.i + 8); p.i < fine;) p.cella();
            }
        } else {
            passi = uscita + n;
        }
    }
    svuota(celle, n);
    const auto byte_passi = static_cast<std::size_t>(p.passi - passi);
    l.testo = static_cast<std::uint32_t>(p.testo - uscita);
    l.celle = static_cast<std::uint16_t>(n);
    l.stili = static_cast<std::uint16_t>(byte_passi / byte_passo);
    std::uint8_t* q = p.testo;
    if (passi != q) copia_corta(q, passi, byte_passi);
    q += byte_passi;
    if (!extra_.empty() || !eccezioni_.empty()) {
        l.segni |= segno_irregolare;
        const auto voci = static_cast<std::uint16_t>(extra_.size() / 4);
        const auto apart = static_cast<std::uint16_t>(eccezioni_.size() / 6);
        std::memcpy(q, &voci, 2);
        std::memcpy(q + 2, &apart, 2);
        q += 4;
        for (const auto* v : {&extra_, &eccezioni_}) {
            if (v->empty()) continue;  // an empty vector may have no storage to copy from
            std::memcpy(q, v->data(), v->size());
            q += v->size();
        }
    } else if (p.ascii) {
        l.segni |= segno_semplice;
    }
    return static_cast<std::size_t>(q - uscita);
}

// Room for n bytes at the end of the newest block, or none.
inline std::uint8_t* Storia::spazio(std::size_t n) {
    if (blocchi_.empty()) return nullptr;
    Blocco& b = blocchi_.back();
    return b.capacita - b.usate < n ? nullptr : b.dati.get() + b.usate;
}

// Room for n bytes, in a new block when the newest has none.
std::uint8_t* Storia::spazio_nuovo(std::size_t n) {
    if (auto* p = spazio(n)) return p;
    if (riserva_.dati && riserva_.capacita >= n) {
        blocchi_.push_back(std::move(riserva_));
        riserva_ = Blocco{};
    } else {
        Blocco b;
        b.capacita = std::max(byte_per_blocco, n);
        b.dati = std::make_unique_for_overwrite<std::uint8_t[]>(b.capacita);
        blocchi_.push_back(std::move(b));
    }
    return blocchi_.back().dati.get();
}

inline void Storia::conferma(std::uint8_t* dove, std::size_t n) {
    Blocco& b = blocchi_.back();
    b.usate = static_cast<std::size_t>(dove - b.dati.get()) + n;
    ++b.righe;
}

// The oldest block, once its last line has left: kept as the spare unless the spare is at least as large.
void Storia::lascia_blocco() {
    Blocco& b = blocchi_.front();
    if (blocchi_.size() == 1) {
        b.usate = 0;
        return;
    }
    if (!riserva_.dati || riserva_.capacita < b.capacita) {
        b.usate = 0;
        riserva_ = std::move(b);
    }
    blocchi_.pop_front();
}

inline void Storia::lascia_piu_vecchia() {
    inizio_ = inizio_ + 1 == capacita_ ? 0 : inizio_ + 1;
    --n_;
    if (--blocchi_.front().righe == 0) lascia_blocco();
}

void Storia::aggiungi(std::span<Cella> celle, std::unique_ptr<std::vector<Extra>>&& extra, bool a_capo) {
    if (capacita_ == 0) return;
    if (n_ == capacita_) lascia_piu_vecchia();
    const std::size_t n = std::min<std::size_t>(celle.size(), 0xFFFF);  // the widest screen
    const std::size_t massimo = massimo_byte(n, extra.get());
    if (righe_.size() < capacita_) {  // not yet a ring: the new line goes at the end
        if (righe_.size() == righe_.capacity())
            righe_.reserve(std::min(capacita_, std::max<std::size_t>(64, righe_.size() * 2)));
        righe_.emplace_back();
    }
    // Filled in its place: a copy made from the fields just stored would wait for them.
    Linea& l = linea(n_);
    l = Linea{};
    l.segni = a_capo ? segno_a_capo : 0;
    std::uint8_t* dove = spazio(massimo);
    std::size_t usati;
    if (dove) {
        usati = codifica(celle.data(), n, extra.get(), dove, l);
    } else {
        // The newest block may be too short for the most the line could take, but not for what it takes.
        if (appoggio_.size() < massimo) appoggio_.resize(massimo);
        usati = codifica(celle.data(), n, extra.get(), appoggio_.data(), l);
        dove = spazio_nuovo(usati);
        std::memcpy(dove, appoggio_.data(), usati);
    }
    conferma(dove, usati);
    extra.reset();
    l.dati = dove;
    // The next line goes right after this one. Its place was last written a whole history ago and is far from the
    // nearest caches: asking for it now, for writing, spares the next line the wait. (A prefetch never faults, past
    // the end of the block included.)
    for (int k = 0; k < 256; k += 64) __builtin_prefetch(dove + usati + k, 1);
    ++n_;
}

namespace {

void espandi_ascii(const std::uint8_t* t, std::size_t n, Cella* c) {
    for (std::size_t k = 0; k < n; ++k) c[k] = Cella{t[k], 0};
}

}  // namespace

void Storia::leggi(std::size_t i, RigaLetta& riga) const {
    const Linea& l = linea(i);
    riga.a_capo = (l.segni & segno_a_capo) != 0;
    riga.extra.clear();
    riga.celle.resize(l.celle);
    Cella* c = riga.celle.data();
    const std::uint8_t* t = l.dati;
    if (l.segni & segno_semplice)
        espandi_ascii(t, l.celle, c);
    else
        espandi(l, c, riga.extra);
    // The style runs, over cells that all start in the default style.
    const std::uint8_t* p = t + l.testo;
    for (std::uint16_t k = 0; k < l.stili; ++k) {
        const std::size_t da = prendi<std::uint16_t>(p);
        const auto stile = prendi<std::uint32_t>(p);
        std::size_t a = l.celle;
        if (k + 1 < l.stili) {
            const std::uint8_t* dopo = p;
            a = std::min<std::size_t>(a, prendi<std::uint16_t>(dopo));
        }
        for (std::size_t x = da; x < a; ++x) c[x].stile = stile;
    }
}

// A line that is not all ASCII: the text a cell (or a wide character) at a time, the cells listed apart where they
// stand, the zero-width characters after the text of their cell.
void Storia::espandi(const Linea& l, Cella* c, std::vector<Extra>& extra) const {
    const std::uint8_t* p = l.dati;
    const std::uint8_t* const fine = p + l.testo;
    const std::uint8_t* voci = fine + l.stili * byte_passo;
    std::uint16_t n_voci = 0, n_apart = 0;
    if (l.segni & segno_irregolare) {
        n_voci = prendi<std::uint16_t>(voci);
        n_apart = prendi<std::uint16_t>(voci);
    }
    const std::uint8_t* apart = voci + 4 * std::size_t(n_voci);
    auto colonna = [](const std::uint8_t* q) {
        std::uint16_t x;
        std::memcpy(&x, q, 2);
        return std::size_t(x);
    };
    constexpr std::size_t nessuna = ~std::size_t(0);
    std::size_t prossima = n_apart ? colonna(apart) : nessuna;
    std::size_t e = 0, col = 0;
    while (col < l.celle) {
        std::size_t k = 1;
        if (col == prossima) {
            std::uint32_t valore;
            std::memcpy(&valore, apart + 2, 4);
            c[col] = Cella{valore, 0};
            apart += 6;
            prossima = --n_apart ? colonna(apart) : nessuna;
        } else if (p < fine) {
            const std::uint32_t car = prendi_utf8(p);
            if (car >= 0x80 && col + 1 < l.celle && carattere_largo(car)) {
                c[col] = Cella{car | Cella::largo, 0};
                c[col + 1] = Cella{' ' | Cella::spaziatore, 0};
                k = 2;
            } else {
                c[col] = Cella{car, 0};
            }
        } else {
            c[col] = Cella{};
        }
        col += k;
        for (; e < n_voci && colonna(voci + 4 * e) < col; ++e) {
            std::uint16_t quanti;
            std::memcpy(&quanti, voci + 4 * e + 2, 2);
            Extra x{static_cast<std::uint16_t>(colonna(voci + 4 * e)), {}};
            for (std::uint16_t j = 0; j < quanti && p < fine; ++j) x.testo.push_back(prendi_utf8(p));
            extra.push_back(std::move(x));
        }
    }
}

void Storia::togli_ultima(std::vector<Cella>& celle, std::unique_ptr<std::vector<Extra>>& extra, bool& a_capo) {
    if (inizio_ != 0) {
        std::rotate(righe_.begin(), righe_.begin() + static_cast<std::ptrdiff_t>(inizio_), righe_.end());
        inizio_ = 0;
    }
    RigaLetta r;
    leggi(n_ - 1, r);
    celle = std::move(r.celle);
    extra = r.extra.empty() ? nullptr : std::make_unique<std::vector<Extra>>(std::move(r.extra));
    a_capo = r.a_capo;
    Linea& l = righe_[n_ - 1];
    Blocco& b = blocchi_.back();
    b.usate = static_cast<std::size_t>(l.dati - b.dati.get());
    righe_.pop_back();
    --n_;
    if (--b.righe == 0 && blocchi_.size() > 1) blocchi_.pop_back();
}

void Storia::azzera() {
    righe_.clear();
    righe_.shrink_to_fit();
    inizio_ = n_ = 0;
    blocchi_.clear();
    riserva_ = Blocco{};
    for (auto* v : {&passi_, &extra_, &eccezioni_, &appoggio_}) {
        v->clear();
        v->shrink_to_fit();
    }
}

std::size_t Storia::memoria() const {
    std::size_t totale = righe_.capacity() * sizeof(Linea) + riserva_.capacita;
    for (const auto& b : blocchi_) totale += sizeof(Blocco) + b.capacita;
    for (const auto* v : {&passi_, &extra_, &eccezioni_, &appoggio_}) totale += v->capacity();
    return totale;
}

}  // namespace tessivar::terminale
