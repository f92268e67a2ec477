#include "motori/terminale/storia.hpp"

#include <algorithm>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessivar::terminale {

namespace {

// A line's cells into the history, with default blanks left behind.
void prendi(Cella* dove, Cella* da, std::size_t n) {
#if defined(__SSE2__)
    const __m128i vuote = _mm_set_epi32(0, ' ', 0, ' ');
    static_assert(sizeof(Cella) == 8 && Cella{}.c == ' ' && Cella{}.stile == 0);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        auto* d = reinterpret_cast<__m128i*>(da + i);
        auto* a = reinterpret_cast<__m128i*>(dove + i);
        const __m128i x0 = _mm_loadu_si128(d), x1 = _mm_loadu_si128(d + 1), x2 = _mm_loadu_si128(d + 2),
                      x3 = _mm_loadu_si128(d + 3);
        _mm_storeu_si128(a, x0);
        _mm_storeu_si128(a + 1, x1);
        _mm_storeu_si128(a + 2, x2);
        _mm_storeu_si128(a + 3, x3);
        _mm_storeu_si128(d, vuote);
        _mm_storeu_si128(d + 1, vuote);
        _mm_storeu_si128(d + 2, vuote);
        _mm_storeu_si128(d + 3, vuote);
    }
    for (; i + 2 <= n; i += 2) {
        auto* d = reinterpret_cast<__m128i*>(da + i);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dove + i), _mm_loadu_si128(d));
        _mm_storeu_si128(d, vuote);
    }
    if (i < n) dove[i] = std::exchange(da[i], Cella{});
#else
    std::copy(da, da + n, dove);
    std::fill(da, da + n, Cella{});
#endif
}

}  // namespace

// The place for a line of n cells at the end of the newest block; a new block is started when it has no room.
Cella* Storia::posto_nuovo(std::size_t n) {
    if (riserva_.celle && riserva_.capacita >= n) {
        blocchi_.push_back(std::move(riserva_));
        riserva_ = Blocco{};
    } else {
        Blocco b;
        b.capacita = std::max(celle_per_blocco, n);
        b.celle = std::make_unique_for_overwrite<Cella[]>(b.capacita);
        blocchi_.push_back(std::move(b));
    }
    return posto(n);
}

inline Cella* Storia::posto(std::size_t n) {
    if (blocchi_.empty()) return posto_nuovo(n);
    Blocco& b = blocchi_.back();
    if (b.capacita - b.usate < n) return posto_nuovo(n);
    Cella* p = b.celle.get() + b.usate;
    b.usate += n;
    ++b.righe;
    return p;
}

// The oldest block, once its last line has left: kept as the spare unless the spare is at least as large.
void Storia::lascia_blocco() {
    Blocco& b = blocchi_.front();
    if (blocchi_.size() == 1) {
        b.usate = 0;
        return;
    }
    if (!riserva_.celle || riserva_.capacita < b.capacita) {
        b.usate = 0;
        riserva_ = std::move(b);
    }
    blocchi_.pop_front();
}

inline void Storia::lascia_piu_vecchia() {
    Linea& l = righe_[inizio_];
    l.extra.reset();
    inizio_ = inizio_ + 1 == capacita_ ? 0 : inizio_ + 1;
    --n_;
    if (--blocchi_.front().righe == 0) lascia_blocco();
}

void Storia::aggiungi(std::span<Cella> celle, std::unique_ptr<std::vector<Extra>>&& extra, bool a_capo) {
    if (capacita_ == 0) return;
    if (n_ == capacita_) lascia_piu_vecchia();
    Cella* dove = posto(celle.size());
    prendi(dove, celle.data(), celle.size());
    // The next line goes right after this one. Its place was last written a whole history ago and is far from the
    // nearest caches: asking for the first 512 bytes now, for writing, spares the next line the wait. (A prefetch
    // never faults, past the end of the block included.)
    const char* dopo = reinterpret_cast<const char*>(dove + celle.size());
    for (int k = 0; k < 512; k += 64) __builtin_prefetch(dopo + k, 1);
    if (righe_.size() < capacita_) {  // not yet a ring: the new line goes at the end
        if (righe_.size() == righe_.capacity())
            righe_.reserve(std::min(capacita_, std::max<std::size_t>(64, righe_.size() * 2)));
        righe_.emplace_back();
    }
    Linea& l = linea(n_);
    l.celle = dove;
    l.n = static_cast<std::uint32_t>(celle.size());
    l.a_capo = a_capo;
    l.extra = std::move(extra);
    ++n_;
}

void Storia::togli_ultima(std::vector<Cella>& celle, std::unique_ptr<std::vector<Extra>>& extra, bool& a_capo) {
    if (inizio_ != 0) {
        std::rotate(righe_.begin(), righe_.begin() + static_cast<std::ptrdiff_t>(inizio_), righe_.end());
        inizio_ = 0;
    }
    Linea& l = righe_[n_ - 1];
    celle.assign(l.celle, l.celle + l.n);
    extra = std::move(l.extra);
    a_capo = l.a_capo;
    Blocco& b = blocchi_.back();
    b.usate = static_cast<std::size_t>(l.celle - b.celle.get());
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
}

std::size_t Storia::memoria() const {
    std::size_t totale = righe_.capacity() * sizeof(Linea) + riserva_.capacita * sizeof(Cella);
    for (const auto& b : blocchi_) totale += sizeof(Blocco) + b.capacita * sizeof(Cella);
    for (std::size_t i = 0; i < n_; ++i) {
        const auto* e = linea(i).extra.get();
        if (!e) continue;
        totale += sizeof(*e) + e->capacity() * sizeof(Extra);
        for (const auto& x : *e) totale += x.testo.capacity() * sizeof(char32_t);
    }
    return totale;
}

}  // namespace tessivar::terminale
