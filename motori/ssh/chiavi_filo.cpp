#include "motori/ssh/chiavi_filo.hpp"

#include <sodium.h>

#include <cstring>

namespace tessivar::ssh {

bool uguali(Byte a, Byte b) { return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0); }

std::optional<Byte> Lettore::byte(std::size_t quanti) {
    if (quanti > dati_.size() - posizione_) return std::nullopt;
    Byte parte = dati_.subspan(posizione_, quanti);
    posizione_ += quanti;
    return parte;
}

std::optional<std::uint32_t> Lettore::u32() {
    auto b = byte(4);
    if (!b) return std::nullopt;
    return (std::uint32_t{(*b)[0]} << 24) | (std::uint32_t{(*b)[1]} << 16) | (std::uint32_t{(*b)[2]} << 8) | (*b)[3];
}

std::optional<std::uint8_t> Lettore::u8() {
    auto b = byte(1);
    if (!b) return std::nullopt;
    return (*b)[0];
}

std::optional<Byte> Lettore::stringa() {
    auto lunghezza = u32();
    if (!lunghezza) return std::nullopt;
    return byte(*lunghezza);
}

std::optional<Byte> Lettore::mpint() {
    auto valore = stringa();
    if (!valore) return std::nullopt;
    if (!valore->empty() && ((*valore)[0] & 0x80)) return std::nullopt;
    std::size_t zeri = 0;
    while (zeri < valore->size() && (*valore)[zeri] == 0) ++zeri;
    return valore->subspan(zeri);
}

void FiloSegreto::riserva(std::size_t altri) {
    if (buffer_.size() - usati_ >= altri) return;
    std::size_t nuova = buffer_.size() ? buffer_.size() * 2 : 256;
    while (nuova - usati_ < altri) nuova *= 2;
    Segreto piu_grande(nuova);
    if (usati_) std::memcpy(piu_grande.data(), buffer_.data(), usati_);
    buffer_ = std::move(piu_grande);  // the old buffer is wiped as it goes
}

void FiloSegreto::byte(Byte dati) {
    if (dati.empty()) return;
    riserva(dati.size());
    std::memcpy(buffer_.data() + usati_, dati.data(), dati.size());
    usati_ += dati.size();
}

void FiloSegreto::u8(std::uint8_t valore) { byte(Byte(&valore, 1)); }

void FiloSegreto::u32(std::uint32_t valore) {
    const std::uint8_t b[4] = {std::uint8_t(valore >> 24), std::uint8_t(valore >> 16), std::uint8_t(valore >> 8),
                               std::uint8_t(valore)};
    byte(b);
}

void FiloSegreto::stringa(Byte dati) {
    u32(static_cast<std::uint32_t>(dati.size()));
    byte(dati);
}

void FiloSegreto::mpint(Byte grandezza) {
    std::size_t zeri = 0;
    while (zeri < grandezza.size() && grandezza[zeri] == 0) ++zeri;
    Byte cifre = grandezza.subspan(zeri);
    const bool segno = !cifre.empty() && (cifre[0] & 0x80);
    u32(static_cast<std::uint32_t>(cifre.size() + (segno ? 1 : 0)));
    if (segno) u8(0);
    byte(cifre);
}

Segreto FiloSegreto::prendi() {
    Segreto risultato(buffer_.data(), usati_);
    buffer_ = Segreto();
    usati_ = 0;
    return risultato;
}

std::string base64(Byte dati, bool riempimento) {
    const int variante = riempimento ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    std::string testo(sodium_base64_encoded_len(dati.size(), variante), '\0');
    sodium_bin2base64(testo.data(), testo.size(), dati.data(), dati.size(), variante);
    testo.resize(std::strlen(testo.c_str()));
    return testo;
}

std::optional<Segreto> da_base64(std::string_view testo) {
    Segreto uscita(testo.size() / 4 * 3 + 3);
    std::size_t lunghezza = 0;
    const char* fine = nullptr;
    if (sodium_base642bin(uscita.data(), uscita.size(), testo.data(), testo.size(), nullptr, &lunghezza, &fine,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        fine != testo.data() + testo.size())
        return std::nullopt;
    return Segreto(uscita.data(), lunghezza);
}

std::optional<Segreto> da_esadecimale(std::string_view testo) {
    if (testo.size() % 2) return std::nullopt;
    Segreto uscita(testo.size() / 2);
    std::size_t lunghezza = 0;
    const char* fine = nullptr;
    if (sodium_hex2bin(uscita.data(), uscita.size(), testo.data(), testo.size(), nullptr, &lunghezza, &fine) != 0 ||
        fine != testo.data() + testo.size() || lunghezza != uscita.size())
        return std::nullopt;
    return uscita;
}

}  // namespace tessivar::ssh
