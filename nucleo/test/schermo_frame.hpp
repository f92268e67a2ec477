#pragma once
// The text of a terminal session's screen as the core's binary frames build it, and its end events: what the
// scenario tests read from a session channel of the headless driver.
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessivar::nucleo::prova {

// A binary channel message as the driver prints it: base64 with the standard alphabet.
inline std::vector<std::uint8_t> da_base64(const std::string& b64) {
    std::vector<std::uint8_t> byte(b64.size());
    std::size_t n = 0;
    sodium_base642bin(byte.data(), byte.size(), b64.data(), b64.size(), nullptr, &n, nullptr,
                      sodium_base64_VARIANT_ORIGINAL);
    byte.resize(n);
    return byte;
}

// One row of a screen frame as the page reads it: per cell four 32-bit words (character, foreground, background,
// attribute bits) at 16 bytes a cell, and the extras by column.
struct RigaLetta {
    std::uint16_t riga = 0;
    std::vector<std::array<std::uint32_t, 4>> celle;
    std::vector<std::pair<std::uint16_t, std::string>> extra;
    bool operator==(const RigaLetta&) const = default;
};

struct FrameLetto {
    std::uint16_t colonne = 0, linee = 0;
    std::vector<RigaLetta> righe;
};

// A screen frame's rows, or nothing when the bytes do not hold a whole frame.
inline std::optional<FrameLetto> leggi_frame(const std::vector<std::uint8_t>& m) {
    std::size_t p = 0;
    bool rotto = false;
    auto byte = [&]() -> std::uint32_t {
        if (p >= m.size()) return rotto = true, 0;
        return m[p++];
    };
    auto u16 = [&]() { return std::uint16_t(byte() | byte() << 8); };
    auto u32 = [&]() { return std::uint32_t(u16()) | std::uint32_t(u16()) << 16; };
    if (m.size() < 20 || m[0] != 1) return std::nullopt;
    FrameLetto f;
    p = 4;
    f.colonne = u16();
    f.linee = u16();
    p = 12;
    const auto n = u16();
    p = 20;
    for (std::size_t r = 0; r < n && !rotto; ++r) {
        RigaLetta riga;
        riga.riga = u16();
        const auto extra = u16();
        if (p + std::size_t(f.colonne) * 16 > m.size()) return std::nullopt;
        riga.celle.resize(f.colonne);
        for (auto& c : riga.celle)
            for (auto& w : c) w = u32();
        for (std::size_t e = 0; e < extra && !rotto; ++e) {
            const auto colonna = u16();
            const auto lung = u16();
            if (p + lung > m.size()) return std::nullopt;
            riga.extra.emplace_back(colonna, std::string(m.begin() + p, m.begin() + p + lung));
            p += lung;
        }
        f.righe.push_back(std::move(riga));
    }
    if (rotto) return std::nullopt;
    return f;
}

struct Schermo {
    std::vector<std::string> righe;
    std::vector<nlohmann::json> fini;

    void applica(const std::vector<std::uint8_t>& m) {
        if (m.empty()) return;
        if (m[0] == 2) {
            auto evento = nlohmann::json::parse(std::string(m.begin() + 1, m.end()));
            if (evento["t"] == "fine") fini.push_back(evento);
            return;
        }
        const auto f = leggi_frame(m);
        if (!f) return;
        righe.resize(f->linee);
        for (const auto& r : f->righe) {
            std::string testo;
            for (const auto& c : r.celle) testo += c[0] < 128 && c[0] ? char(c[0]) : ' ';
            if (r.riga < righe.size()) righe[r.riga] = testo;
        }
    }
    bool contiene(const std::string& t) const {
        for (const auto& r : righe)
            if (r.find(t) != std::string::npos) return true;
        return false;
    }
};

}  // namespace tessivar::nucleo::prova
