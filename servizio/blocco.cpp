#include "servizio/blocco.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tessivar::servizio {
namespace {

constexpr std::size_t pagina_grande = 2 << 20;
constexpr std::size_t soglia_mappa = 1 << 20;  // smaller blocks come from the heap

std::size_t arrotonda(std::size_t n, std::size_t passo) { return (n + passo - 1) / passo * passo; }

// A private anonymous mapping of `lunghezza` bytes (a multiple of `pagina_grande`) starting on a 2 MiB boundary, so
// that every page of it can be a large one.
char* mappa_allineata(std::size_t lunghezza) {
    std::size_t con_margine = lunghezza + pagina_grande;
    void* p = mmap(nullptr, con_margine, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    auto inizio = reinterpret_cast<std::uintptr_t>(p);
    auto allineato = arrotonda(inizio, pagina_grande);
    // Unmapping the margins of a mapping just made cannot fail but for arguments, which are sound here.
    if (allineato > inizio) munmap(p, allineato - inizio);
    auto fine_margine = inizio + con_margine;
    auto fine = allineato + lunghezza;
    if (fine_margine > fine) munmap(reinterpret_cast<void*>(fine), fine_margine - fine);
    // The first 2 MiB stay in small pages, so that a client holds no more memory than twice what it has sent: a
    // large page is touched only after that many bytes came. Without large pages (disabled, or none free) the
    // block still works in small ones: the advice may be refused.
    if (lunghezza > pagina_grande) {
        (void)madvise(reinterpret_cast<void*>(allineato + pagina_grande), lunghezza - pagina_grande, MADV_HUGEPAGE);
    }
    return reinterpret_cast<char*>(allineato);
}

}  // namespace

void Blocco::Libera::operator()(char* p) const {
    if (mappati) munmap(p, mappati);
    else std::free(p);
}

Blocco::Blocco(std::size_t dimensione) : dimensione_(dimensione) {
    if (dimensione == 0) return;
    if (dimensione >= soglia_mappa) {
        auto lunghezza = arrotonda(dimensione, pagina_grande);
        dati_ = {mappa_allineata(lunghezza), Libera{lunghezza}};
        return;
    }
    auto* p = static_cast<char*>(std::malloc(dimensione));
    if (!p) throw std::bad_alloc();
    dati_ = {p, Libera{0}};
}

Blocco::Blocco(std::string_view testo) : Blocco(testo.size()) {
    if (!testo.empty()) std::memcpy(dati_.get(), testo.data(), testo.size());
}

}  // namespace tessivar::servizio
