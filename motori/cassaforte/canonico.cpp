/*
 * Writes a JSON value as one fixed text and hashes that text. scrivi_json_canonico walks the value
 * recursively and appends each part to the caller's string, passing numbers to the two private
 * writers and strings to the shared escaping routine. impronta_dati builds the whole text in
 * memory, takes its SHA-256 and hands the digest to esadecimale. No state is kept between calls. A
 * change to the bytes a writer produces changes the fingerprint of content that uses it, so
 * devices running different rules would disagree.
 */
#include "motori/cassaforte/canonico.hpp"

#include <sodium.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace tessivar::cassaforte {
namespace {

// to_chars ignores the locale, so no digit grouping can enter the text. It does not terminate what
// it writes, hence the append up to the returned end.
void scrivi_intero(std::string& uscita, auto numero) {
    std::array<char, 24> cifre;
    auto [fine, errore] = std::to_chars(cifre.data(), cifre.data() + cifre.size(), numero);
    (void)errore;  // 24 characters hold every 64-bit integer
    uscita.append(cifre.data(), fine);
}

// Shortest round-trip digits laid out plainly for decimal exponents -5..15, in exponent form otherwise.
void scrivi_doppio(std::string& uscita, double numero) {
    // The sign goes out first, so the rest lays out a magnitude. Negative zero has its sign bit
    // set too and becomes -0.0, a different text from 0.0.
    if (std::signbit(numero)) uscita.push_back('-');
    numero = std::abs(numero);
    if (numero == 0.0) {
        uscita.append("0.0");
        return;
    }
    std::array<char, 40> testo;
    auto [fine, errore] = std::to_chars(testo.data(), testo.data() + testo.size(), numero,
                                        std::chars_format::scientific);
    (void)errore;  // 40 characters hold the shortest scientific form of every finite double
    std::string_view scientifico(testo.data(), static_cast<std::size_t>(fine - testo.data()));
    auto posizione_e = scientifico.find('e');
    std::string cifre;
    // Leaves the bare digits: 1500.0 arrives as 1.5e+03 and gives digits 15 with exponent 3.
    for (char c : scientifico.substr(0, posizione_e))
        if (c != '.') cifre.push_back(c);
    // atoi needs a terminated string, which the view is not; it accepts the plus sign and the
    // leading zero of "+03".
    int esponente = std::atoi(std::string(scientifico.substr(posizione_e + 1)).c_str());
    auto quante = static_cast<int>(cifre.size());

    if (esponente >= -5 && esponente <= 15) {
        // Values below 1: 0.00015 has digits 15 and exponent -4, so three zeros stand between the
        // point and the digits.
        if (esponente < 0) {
            uscita.append("0.");
            uscita.append(static_cast<std::size_t>(-esponente - 1), '0');
            uscita.append(cifre);
        } else if (quante <= esponente + 1) {
            // No digit falls after the point: digits 15 with exponent 3 get two zeros and give
            // 1500.0. The closing ".0" keeps this float apart from the integer 1500.
            uscita.append(cifre);
            uscita.append(static_cast<std::size_t>(esponente + 1 - quante), '0');
            uscita.append(".0");
        } else {
            // The point falls inside the digits: 123.45 has digits 12345 and exponent 2, so three
            // digits go before it.
            uscita.append(cifre, 0, static_cast<std::size_t>(esponente + 1));
            uscita.push_back('.');
            uscita.append(cifre, static_cast<std::size_t>(esponente + 1));
        }
        return;
    }
    // to_chars pads the exponent to two digits and this form does not: 2.5e-07 becomes 2.5e-7. A
    // single digit gets no point, as in 1e+16.
    uscita.push_back(cifre[0]);
    if (quante > 1) {
        uscita.push_back('.');
        uscita.append(cifre, 1);
    }
    uscita.push_back('e');
    uscita.push_back(esponente < 0 ? '-' : '+');
    scrivi_intero(uscita, std::abs(esponente));
}

}  // namespace

void scrivi_stringa_json(std::string_view testo, std::string& uscita) {
    static constexpr char cifre_hex[] = "0123456789abcdef";
    uscita.push_back('"');
    for (char c : testo) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test for
        // control characters; as unsigned they are copied unchanged, so UTF-8 text stays as it is.
        auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': uscita.append("\\\""); break;
            case '\\': uscita.append("\\\\"); break;
            case '\b': uscita.append("\\b"); break;
            case '\t': uscita.append("\\t"); break;
            case '\n': uscita.append("\\n"); break;
            case '\f': uscita.append("\\f"); break;
            case '\r': uscita.append("\\r"); break;
            default:
                if (u < 0x20) {
                    uscita.append("\\u00");
                    uscita.push_back(cifre_hex[u >> 4]);
                    uscita.push_back(cifre_hex[u & 0xf]);
                } else {
                    uscita.push_back(c);
                }
        }
    }
    uscita.push_back('"');
}

void scrivi_json_canonico(const nlohmann::json& valore, std::string& uscita) {
    using Tipo = nlohmann::json::value_t;
    switch (valore.type()) {
        case Tipo::null:
        case Tipo::discarded: uscita.append("null"); break;
        case Tipo::boolean: uscita.append(valore.get<bool>() ? "true" : "false"); break;
        case Tipo::number_integer: scrivi_intero(uscita, valore.get<std::int64_t>()); break;
        // The storage type leaves no trace for integers: 5 held as signed or unsigned gives the
        // same text.
        case Tipo::number_unsigned: scrivi_intero(uscita, valore.get<std::uint64_t>()); break;
        case Tipo::number_float: scrivi_doppio(uscita, valore.get<double>()); break;
        case Tipo::string: scrivi_stringa_json(valore.get_ref<const std::string&>(), uscita); break;
        case Tipo::binary: {
            // Never produced by the JSON reader; written like the array of its byte values.
            uscita.push_back('[');
            bool primo = true;
            for (auto b : valore.get_binary()) {
                if (!primo) uscita.push_back(',');
                primo = false;
                scrivi_intero(uscita, static_cast<unsigned>(b));
            }
            uscita.push_back(']');
            break;
        }
        case Tipo::array: {
            uscita.push_back('[');
            bool primo = true;
            // Elements keep their order, so [1,2] and [2,1] have different fingerprints.
            for (const auto& elemento : valore) {
                if (!primo) uscita.push_back(',');
                primo = false;
                scrivi_json_canonico(elemento, uscita);
            }
            uscita.push_back(']');
            break;
        }
        case Tipo::object: {
            // The object type is a std::map<std::string, ...>: std::string compares as unsigned bytes, so walking
            // it already gives ascending byte order, whatever order the members were inserted in.
            scrivi_oggetto(valore.items(), scrivi_json_canonico, uscita);
            break;
        }
    }
}

std::string esadecimale(std::span<const std::uint8_t> byte) {
    static constexpr char cifre_hex[] = "0123456789abcdef";
    std::string testo;
    testo.reserve(byte.size() * 2);
    for (auto b : byte) {
        // The byte 0xa3 gives 'a' from its high half, then '3' from its low half.
        testo.push_back(cifre_hex[b >> 4]);
        testo.push_back(cifre_hex[b & 0xf]);
    }
    return testo;
}

std::string impronta_dati(const nlohmann::json& valore) {
    std::string testo;
    scrivi_json_canonico(valore, testo);
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest;
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(testo.data()), testo.size());
    return esadecimale(digest);
}

}  // namespace tessivar::cassaforte
