#pragma once
// SSH wire encoding (RFC 4251 uint32, string, mpint) for key blobs, with a writer whose buffer is wiped on every
// growth and at the end, so that private fields never leave copies behind; base64 and hex to and from wiping
// buffers.
#include "motori/runtime/segreto.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessivar::ssh {

using Byte = std::span<const std::uint8_t>;

inline Byte byte_di(std::string_view testo) { return {reinterpret_cast<const std::uint8_t*>(testo.data()), testo.size()}; }
inline std::string_view testo_di(Byte byte) { return {reinterpret_cast<const char*>(byte.data()), byte.size()}; }
bool uguali(Byte a, Byte b);

// Reads wire fields from a buffer it does not own; every read checks the bounds and fails with nothing.
class Lettore {
public:
    explicit Lettore(Byte dati) : dati_(dati) {}
    std::optional<std::uint32_t> u32();
    std::optional<std::uint8_t> u8();
    std::optional<Byte> byte(std::size_t quanti);
    std::optional<Byte> stringa();
    // An mpint that must not be negative; answers its magnitude without leading zero bytes.
    std::optional<Byte> mpint();
    Byte resto() const { return dati_.subspan(posizione_); }
    bool finito() const { return posizione_ == dati_.size(); }

private:
    Byte dati_;
    std::size_t posizione_ = 0;
};

class FiloSegreto {
public:
    FiloSegreto() = default;
    FiloSegreto(FiloSegreto&&) = default;
    FiloSegreto& operator=(FiloSegreto&&) = default;

    void byte(Byte dati);
    void u8(std::uint8_t valore);
    void u32(std::uint32_t valore);
    void stringa(Byte dati);
    void stringa(std::string_view testo) { stringa(byte_di(testo)); }
    // `grandezza` is an unsigned big-endian magnitude; leading zeros are dropped and a sign byte added as needed.
    void mpint(Byte grandezza);

    Byte dati() const { return buffer_.byte().first(usati_); }
    std::size_t size() const { return usati_; }
    Segreto prendi();

private:
    void riserva(std::size_t altri);
    Segreto buffer_;
    std::size_t usati_ = 0;
};

std::string base64(Byte dati, bool riempimento = true);
// Strict standard-alphabet base64 with "=" fill; nothing on any other character.
std::optional<Segreto> da_base64(std::string_view testo);
std::optional<Segreto> da_esadecimale(std::string_view testo);

}  // namespace tessivar::ssh
