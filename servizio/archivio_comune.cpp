#include "servizio/archivio.hpp"

#include <sodium.h>

#include <array>
#include <cstdio>

namespace tessivar::servizio {

std::string nuovo_id_dispositivo() {
    std::array<unsigned char, 16> b{};
    randombytes_buf(b.data(), b.size());
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    std::string id;
    char cifre[3];
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
        std::snprintf(cifre, sizeof cifre, "%02x", b[i]);
        id.append(cifre);
    }
    return id;
}

std::string nuovo_etag() {
    std::array<unsigned char, 16> b{};
    randombytes_buf(b.data(), b.size());
    std::array<char, 33> esadecimale{};
    sodium_bin2hex(esadecimale.data(), esadecimale.size(), b.data(), b.size());
    return "\"" + std::string(esadecimale.data()) + "\"";
}

std::string testo_fotografia(const std::optional<std::string>& indice, const std::vector<std::string>& record) {
    std::size_t lunghezza = 32;
    for (const auto& r : record) lunghezza += r.size() + 1;
    std::string testo;
    testo.reserve(lunghezza + (indice ? indice->size() : 4));
    testo.append("{\"indice\":");
    testo.append(indice ? *indice : "null");
    testo.append(",\"record\":[");
    for (std::size_t i = 0; i < record.size(); ++i) {
        if (i) testo.push_back(',');
        testo.append(record[i]);
    }
    testo.append("]}");
    return testo;
}

std::unique_ptr<Archivio> apri_archivio(const std::string& indirizzo) {
    if (indirizzo.starts_with("sqlite:")) return apri_sqlite(indirizzo.substr(7));
    if (indirizzo.starts_with("postgresql:")) return apri_postgres(indirizzo.substr(11));
    throw ErroreArchivio("storage must be sqlite:PATH or postgresql:CONNINFO");
}

}  // namespace tessivar::servizio
