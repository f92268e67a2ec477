#pragma once
// How many cells a character takes: utf8proc's width, looked up once for the whole Basic Multilingual Plane when
// the program starts, so that CJK text (written per character, and packed into the history per character) pays a
// load with nothing to check first. Whether a character is wide is also kept as one bit, so that the question
// asked most (of CJK text) reads 8 KiB instead of 64.
#include <utf8proc.h>

#include <cstdint>
#include <memory>

namespace tessivar::terminale {

extern const std::unique_ptr<std::int8_t[]> larghezze_bmp;
extern const std::unique_ptr<std::uint64_t[]> larghi_bmp;

inline int larghezza_carattere(char32_t c) {
    return c < 0x10000 ? larghezze_bmp[c] : utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
}

inline bool largo_bmp(char32_t c) { return larghi_bmp[c >> 6] >> (c & 63) & 1; }

inline bool carattere_largo(char32_t c) {
    return c < 0x10000 ? largo_bmp(c) : utf8proc_charwidth(static_cast<utf8proc_int32_t>(c)) == 2;
}

}  // namespace tessivar::terminale
