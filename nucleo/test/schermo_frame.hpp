#pragma once
// The text of a terminal session's screen as the core's binary frames build it, and its end events: what the
// scenario tests read from a session channel of the headless driver.
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>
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
        auto u16 = [&](std::size_t i) { return std::size_t(m[i] | m[i + 1] << 8); };
        const auto colonne = u16(4), n = u16(12);
        righe.resize(u16(6));
        std::size_t p = 20;
        for (std::size_t r = 0; r < n; ++r) {
            const auto indice = u16(p), extra = u16(p + 2);
            p += 4;
            std::string testo;
            for (std::size_t c = 0; c < colonne; ++c, p += 16) testo += m[p] < 128 && m[p] ? char(m[p]) : ' ';
            for (std::size_t e = 0; e < extra; ++e) p += 4 + u16(p + 2);
            if (indice < righe.size()) righe[indice] = testo;
        }
    }
    bool contiene(const std::string& t) const {
        for (const auto& r : righe)
            if (r.find(t) != std::string::npos) return true;
        return false;
    }
};

}  // namespace tessivar::nucleo::prova
