// The driver's read buffer holds resident only the pages reads wrote, and none once given back, whatever the host's
// transparent huge pages say.
#include "motori/ssh/buffer_lettura.hpp"
#include "motori/ssh/test/pagine.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace tessivar::ssh::interno {
namespace {

using prova::pagina;

std::size_t pagine_residenti(BufferLettura& b) { return prova::pagine_residenti(b.data(), b.size()); }

// With huge pages "always" on the host (or a smaller size of them), a write would make a whole huge page resident;
// the mapping is marked so that it never takes one. A kernel without them has small pages alone.
bool senza_pagine_grandi(BufferLettura& b) {
    if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage")) return true;
    return prova::campo_mappatura(b.data(), "VmFlags").find(" nh") != std::string::npos;
}

TEST(BufferLettura, ResidentiSoloLePagineScritteEPoiNessuna) {
    constexpr std::size_t mib = 1 << 20;
    struct Caso {
        std::size_t dimensione;
        std::size_t scritti;
    };
    const Caso casi[] = {{mib, 1},          {mib, 4096},          {mib, 4097},          {mib, 64 * 1024},
                         {mib, mib},        {16 * mib, 1},        {16 * mib, 64 * 1024}, {16 * mib, 3 * mib}};
    for (const auto& c : casi) {
        SCOPED_TRACE(testing::Message() << c.dimensione << " " << c.scritti);
        BufferLettura b(c.dimensione);
        EXPECT_TRUE(senza_pagine_grandi(b));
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
    EXPECT_TRUE(senza_pagine_grandi(b));
    b.data()[b.size() - 1] = 1;
    EXPECT_EQ(pagine_residenti(b), 1u);
}

}  // namespace
}  // namespace tessivar::ssh::interno
