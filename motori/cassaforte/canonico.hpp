#pragma once
// Canonical JSON (keys sorted by bytes, no white space, fixed number layout) and the content fingerprint built on
// it. Two devices that hold the same content must compute the same fingerprint, so every byte here is fixed.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tessivar::cassaforte {

// Appends the canonical text of `valore` to `uscita`.
void scrivi_json_canonico(const nlohmann::json& valore, std::string& uscita);

// A JSON string by the same escaping rule: only '"', '\\' and characters below U+0020 are escaped.
void scrivi_stringa_json(std::string_view testo, std::string& uscita);

// The entries of `mappa` in its order as one JSON object: each key as a JSON string, each value by `scrivi_valore`.
template <class Mappa, class Scrivi>
void scrivi_oggetto(const Mappa& mappa, Scrivi scrivi_valore, std::string& uscita) {
    uscita.push_back('{');
    bool primo = true;
    for (const auto& [chiave, valore] : mappa) {
        if (!primo) uscita.push_back(',');
        primo = false;
        scrivi_stringa_json(chiave, uscita);
        uscita.push_back(':');
        scrivi_valore(valore, uscita);
    }
    uscita.push_back('}');
}

// Lower-case hexadecimal SHA-256 of the canonical text of `valore` (64 characters).
std::string impronta_dati(const nlohmann::json& valore);

// Lower-case hexadecimal, two digits per byte, high nibble first.
std::string esadecimale(std::span<const std::uint8_t> byte);

}  // namespace tessivar::cassaforte
