// The compact form of a screen frame on the shell's hop: it gives back the frame's exact bytes, and bytes that are
// no whole frame are left to travel as they are.
#include "guscio/frame_compatto.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <random>

namespace tessivar::guscio {
namespace {

// Appends the low n bytes of v, lowest first: 0x4E2D with n = 2 gives 2D 4E. Higher bytes are
// dropped, so a two-byte field holds at most 65535.
void metti(std::vector<std::uint8_t>& b, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The frame again from its compact form, read as the page's bridge reads it; nothing when the bytes run short.
std::optional<std::vector<std::uint8_t>> espandi(const std::vector<std::uint8_t>& c) {
    std::size_t p = 0;
    auto byte = [&]() -> std::optional<std::uint32_t> {
        if (p >= c.size()) return std::nullopt;
        return c[p++];
    };
    // Seven bits a byte, low group first, with the high bit set while more follow: 0x80 comes as
    // 80 01. It reads five bytes at most (s = 0 to 28), enough for the 32 bits of 0xFFFFFFFF.
    auto varint = [&]() -> std::optional<std::uint32_t> {
        std::uint64_t w = 0;
        for (int s = 0; s < 35; s += 7) {
            auto b = byte();
            if (!b) return std::nullopt;
            w |= std::uint64_t(*b & 0x7F) << s;
            if (*b < 0x80) break;
        }
        return static_cast<std::uint32_t>(w);
    };
    if (c.size() < 24) return std::nullopt;
    // The length of the whole frame, stored ahead of its 20 header bytes and checked only at the
    // end; 4 + 20 is the 24 asked for above.
    const std::uint32_t n = c[0] | c[1] << 8 | c[2] << 16 | std::uint32_t(c[3]) << 24;
    std::vector<std::uint8_t> f(c.begin() + 4, c.begin() + 24);
    p = 24;
    const std::size_t colonne = f[4] | f[5] << 8, righe = f[12] | f[13] << 8;
    for (std::size_t r = 0; r < righe; ++r) {
        if (p + 4 > c.size()) return std::nullopt;
        f.insert(f.end(), c.begin() + p, c.begin() + p + 4);
        const std::size_t extra = c[p + 2] | c[p + 3] << 8;
        p += 4;
        // Each row starts again from these words, so its cells never depend on the row above. A
        // cell equal to them needs no varint at all.
        std::array<std::uint32_t, 4> w{' ', 256, 257, 0};
        for (std::size_t x = 0; x < colonne;) {
            auto k = byte();
            if (!k) return std::nullopt;
            // The low four bits of k name the words that change; the high four hold the run's
            // length less one. So 0x21 reads one varint into w[0] and writes three cells, and 40
            // equal cells need at least three keys, for 16, 16 and 8.
            for (int i = 0; i < 4; ++i)
                if (*k & (1u << i)) {
                    auto v = varint();
                    if (!v) return std::nullopt;
                    w[i] = *v;
                }
            for (std::size_t j = 0; j <= (*k >> 4) && x < colonne; ++j, ++x)
                for (auto v : w) metti(f, v, 4);
        }
        // Extras cross unpacked: two bytes, a two-byte length, then the text, so 300 letters take
        // 304 bytes.
        for (std::size_t e = 0; e < extra; ++e) {
            if (p + 4 > c.size()) return std::nullopt;
            const std::size_t l = 4 + (c[p + 2] | c[p + 3] << 8);
            if (p + l > c.size()) return std::nullopt;
            f.insert(f.end(), c.begin() + p, c.begin() + p + l);
            p += l;
        }
    }
    if (p != c.size() || f.size() != n) return std::nullopt;
    return f;
}

// A frame of `righe` rows of `colonne` cells: runs of equal cells of every length around 16, words of every size
// (the largest included), extras on some rows.
std::vector<std::uint8_t> frame(std::uint16_t colonne, std::uint16_t righe, std::mt19937& caso) {
    // The pairs 0x7F and 0x80, 0x3FFF and 0x4000 sit on either side of a step in varint length;
    // 0xFFFFFFFF needs all five bytes.
    const std::uint32_t parole[] = {0, ' ', 'a', 0x7F, 0x80, 0x3FFF, 0x4000, 0x4E2D, 0x10FFFF, 256, 257, 1u << 24 | 17,
                                    2u << 24 | 0xFFFFFF, 8192, 0xFFFFFFFF};
    std::vector<std::uint8_t> f = {1, 1, 0, 0};
    for (std::uint32_t v : {std::uint32_t(colonne), std::uint32_t(righe), 3u, 1u, std::uint32_t(righe), 0u}) metti(f, v, 2);
    metti(f, 0, 4);
    for (std::uint16_t y = 0; y < righe; ++y) {
        const std::uint16_t extra = y % 3 == 1 ? 2 : 0;
        metti(f, y, 2);
        metti(f, extra, 2);
        std::array<std::uint32_t, 4> cella{};
        for (std::uint16_t x = 0, resto = 0; x < colonne; ++x, --resto) {
            // At zero a new run of 1 to 40 cells draws its words, so some runs pass the 16 cells
            // one key can hold. The row's end may cut the last run short.
            if (resto == 0) {
                resto = static_cast<std::uint16_t>(1 + caso() % 40);
                for (auto& w : cella) w = parole[caso() % std::size(parole)];
            }
            for (auto w : cella) metti(f, w, 4);
        }
        for (std::uint16_t e = 0; e < extra; ++e) {
            const std::string testo = e == 0 ? "\xcc\x81" : std::string(300, 'z');
            metti(f, e, 2);
            metti(f, static_cast<std::uint32_t>(testo.size()), 2);
            f.insert(f.end(), testo.begin(), testo.end());
        }
    }
    return f;
}

TEST(FrameCompatto, RestituisceIByteEsatti) {
    std::mt19937 caso(7);
    // The size {2, 0} gives a header with no rows, which still counts as a whole frame.
    for (const auto& [colonne, righe] : {std::pair<int, int>{1, 1}, {2, 0}, {17, 3}, {200, 50}, {1000, 5}}) {
        const auto f = frame(static_cast<std::uint16_t>(colonne), static_cast<std::uint16_t>(righe), caso);
        std::vector<std::uint8_t> c = {9, 9};  // what the body held before
        ASSERT_TRUE(compatta_frame(f, c)) << colonne << "x" << righe;
        EXPECT_EQ(c[0], 9);
        EXPECT_EQ(espandi({c.begin() + 2, c.end()}), f) << colonne << "x" << righe;
        if (colonne == 200) {
            EXPECT_LT(c.size(), f.size() / 4) << "runs of equal cells cost little";
        }
    }
}

TEST(FrameCompatto, CioCheNonEUnFrameViaggiaComE) {
    std::mt19937 caso(9);
    const auto f = frame(5, 2, caso);
    std::vector<std::vector<std::uint8_t>> casi = {
        {}, {1}, std::vector<std::uint8_t>(19, 1), {2, 0, 0, 0, 5, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
    // All four cuts come before the end of the first row, which is at 20 + 4 + 5 * 16 = 104.
    for (std::size_t n : {20u, 24u, 30u, 100u}) casi.emplace_back(f.begin(), f.begin() + n);  // cut short
    auto lungo = f;
    lungo.push_back(0);  // bytes after the rows
    casi.push_back(lungo);
    auto extra_falso = f;
    extra_falso[20 + 4 + 5 * 16 + 2] = 0xFF;  // the second row claims 255 extras
    casi.push_back(extra_falso);
    for (const auto& b : casi) {
        std::vector<std::uint8_t> c = {7};
        EXPECT_FALSE(compatta_frame(b, c)) << b.size();
        EXPECT_EQ(c, std::vector<std::uint8_t>{7}) << "left as it was";
    }
}

}  // namespace
}  // namespace tessivar::guscio
