#include "motori/ssh/buffer_lettura.hpp"

#include <sys/mman.h>

#include <new>

namespace tessivar::ssh::interno {

namespace {

// Small pages only, whatever the host's transparent huge pages say: with "always" a write would fault in a 2 MiB page
// (the kernel aligns a mapping this large to one), and the buffer would be resident in 2 MiB steps.
std::uint8_t* mappa(std::size_t dimensione) {
    void* p = mmap(nullptr, dimensione, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // Refused only by a kernel without transparent huge pages, whose pages are small anyway.
    (void)madvise(p, dimensione, MADV_NOHUGEPAGE);
    return static_cast<std::uint8_t*>(p);
}

}  // namespace

BufferLettura::BufferLettura(std::size_t dimensione) : dati_(mappa(dimensione)), dimensione_(dimensione) {}

BufferLettura::~BufferLettura() {
    // Unmapping a mapping of ours fails only on arguments, which are sound here.
    (void)munmap(dati_, dimensione_);
}

void BufferLettura::allarga(std::size_t dimensione) {
    if (dimensione <= dimensione_) return;
    auto* nuovi = mappa(dimensione);
    (void)munmap(dati_, dimensione_);
    dati_ = nuovi;
    dimensione_ = dimensione;
    scritti_ = 0;
}

void BufferLettura::rilascia() {
    if (scritti_ == 0) return;
    // Refused only on arguments, which are sound here; the pages would then just stay.
    (void)madvise(dati_, dimensione_, MADV_DONTNEED);
    scritti_ = 0;
}

}  // namespace tessivar::ssh::interno
