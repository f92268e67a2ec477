// The driver's read buffer holds resident only the pages reads wrote, and none once given back.
#include "motori/ssh/buffer_lettura.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace tessivar::ssh::interno {
namespace {

std::size_t pagina() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

std::size_t pagine_residenti(BufferLettura& b) {
    std::vector<unsigned char> stato((b.size() + pagina() - 1) / pagina());
    EXPECT_EQ(mincore(b.data(), b.size(), stato.data()), 0);
    std::size_t n = 0;
    for (auto s : stato) n += s & 1;
    return n;
}

TEST(BufferLettura, ResidentiSoloLePagineScritteEPoiNessuna) {
    constexpr std::size_t dimensione = 1 << 20;
    struct Caso {
        std::size_t scritti;
    };
    const Caso casi[] = {{1}, {4096}, {4097}, {64 * 1024}, {dimensione}};
    for (const auto& c : casi) {
        SCOPED_TRACE(c.scritti);
        BufferLettura b(dimensione);
        EXPECT_EQ(pagine_residenti(b), 0u);
        std::memset(b.data(), 'x', c.scritti);
        b.scritti(c.scritti);
        EXPECT_EQ(b.scritti(), c.scritti);
        EXPECT_EQ(pagine_residenti(b), (c.scritti + pagina() - 1) / pagina());
        b.rilascia();
        EXPECT_EQ(b.scritti(), 0u);
        EXPECT_EQ(pagine_residenti(b), 0u);
        // Written again after the release, the pages come back zeroed.
        EXPECT_EQ(b.data()[c.scritti - 1], 0);
    }
}

TEST(BufferLettura, AllargaSoloVersoIlGrande) {
    BufferLettura b(1 << 20);
    b.allarga(1 << 16);
    EXPECT_EQ(b.size(), 1u << 20);
    b.allarga(16 << 20);
    EXPECT_EQ(b.size(), 16u << 20);
    b.data()[b.size() - 1] = 1;
    EXPECT_EQ(pagine_residenti(b), 1u);
}

}  // namespace
}  // namespace tessivar::ssh::interno
