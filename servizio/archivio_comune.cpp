/*
 * Holds what the storage engines share, and the layer between them and their callers. Archivio
 * forwards each operation to its engine, and operations with a result pass through one wrapper
 * that turns exceptions into a GuastoArchivio, so callers check a value instead of catching.
 * apri_archivio picks the engine from the address prefix and uses the same wrapper, so a failed
 * opening is reported the same way. The helpers make random device ids and etags and join stored
 * JSON texts into a snapshot without parsing them.
 */
#include "servizio/archivio_motore.hpp"

#include <sodium.h>

#include <array>
#include <exception>
#include <type_traits>
#include <cstdio>

namespace tessivar::servizio {

std::string nuovo_id_dispositivo() {
    std::array<unsigned char, 16> b{};
    randombytes_buf(b.data(), b.size());
    // The mask keeps the low four bits and sets the high ones to 4: 0xab becomes 0x0b, then 0x4b,
    // so the third group always starts with the digit 4.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    // Fixes only the top two bits, to binary 10: 0xff becomes 0x3f, then 0xbf. The fourth group
    // therefore starts with 8, 9, a or b.
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    std::string id;
    // Two hex digits and the terminator snprintf writes.
    char cifre[3];
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36
        // characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
        std::snprintf(cifre, sizeof cifre, "%02x", b[i]);
        id.append(cifre);
    }
    return id;
}

std::string nuovo_etag() {
    std::array<unsigned char, 16> b{};
    randombytes_buf(b.data(), b.size());
    // 16 bytes make 32 hex digits, plus one place for the terminating zero that sodium_bin2hex
    // adds.
    std::array<char, 33> esadecimale{};
    sodium_bin2hex(esadecimale.data(), esadecimale.size(), b.data(), b.size());
    // The quotes are part of the value, as HTTP writes an entity tag, so an etag has 34 characters
    // and must be compared with them.
    return "\"" + std::string(esadecimale.data()) + "\"";
}

namespace {

// Serves both owned strings and views; it asks of Testo only size() and that a string can append
// it.
template <class Testo>
std::string scrivi_fotografia(const std::optional<std::string>& indice, const std::vector<Testo>& record) {
    // The fixed text takes 23 characters (10, 11 and 2), so 32 covers it. Each record adds its
    // size and one for a comma, and the index its size or the 4 of "null", so the text is built in
    // a single reservation.
    std::size_t lunghezza = 32;
    for (const auto& r : record) lunghezza += r.size() + 1;
    std::string testo;
    testo.reserve(lunghezza + (indice ? indice->size() : 4));
    testo.append("{\"indice\":");
    // Index and records are copied as they are, with no escaping, so each must already be valid
    // JSON. Without an index, records {"a":1} and {"b":2} give
    // {"indice":null,"record":[{"a":1},{"b":2}]}.
    testo.append(indice ? *indice : "null");
    testo.append(",\"record\":[");
    for (std::size_t i = 0; i < record.size(); ++i) {
        if (i) testo.push_back(',');
        testo.append(record[i]);
    }
    testo.append("]}");
    return testo;
}

}  // namespace

std::string testo_fotografia(const std::optional<std::string>& indice, const std::vector<std::string>& record) {
    return scrivi_fotografia(indice, record);
}
// The views need to stay valid only during the call, since the result owns its copy.
std::string testo_fotografia_viste(const std::optional<std::string>& indice, const std::vector<std::string_view>& record) {
    return scrivi_fotografia(indice, record);
}

namespace {

// Runs one operation of a store; what it throws becomes the result's GuastoArchivio.
template <class Passo, class Valore = std::invoke_result_t<Passo&>,
          class Esito = EsitoArchivio<std::conditional_t<std::is_void_v<Valore>, Vuoto, Valore>>>
Esito al_riparo(Passo&& passo) {
    try {
        // A step that returns nothing still needs a success value, so it answers Vuoto; any other
        // step's value becomes the result itself.
        if constexpr (std::is_void_v<Valore>) {
            passo();
            return Vuoto{};
        } else {
            return passo();
        }
    } catch (const ErroreArchivio& e) {
        // This handler stands before the general one so that a database failure keeps its own kind
        // and is not reported as interno.
        return GuastoArchivio{GuastoArchivio::Tipo::database, e.what()};
    } catch (const std::exception& e) {
        return GuastoArchivio{GuastoArchivio::Tipo::interno, e.what()};
    }
}

}  // namespace

Archivio::Archivio(std::unique_ptr<MotoreArchivio> motore) : motore_(std::move(motore)) {}
// Defined here and not in the header, where MotoreArchivio is only declared: destroying the
// unique_ptr needs the complete type.
Archivio::~Archivio() = default;

EsitoArchivio<Vuoto> Archivio::ascolta(Ascoltatore ascoltatore) {
    return al_riparo([&] { motore_->ascolta(std::move(ascoltatore)); });
}
EsitoArchivio<std::optional<BusteServer>> Archivio::leggi_buste(const std::string& conto) {
    return al_riparo([&] { return motore_->leggi_buste(conto); });
}
EsitoArchivio<std::pair<EsitoCreazione, std::string>> Archivio::crea_buste(const std::string& conto,
                                                                           const std::string& testo) {
    return al_riparo([&] { return motore_->crea_buste(conto, testo); });
}
EsitoArchivio<std::optional<std::string>> Archivio::registra_dispositivo(const std::string& conto,
                                                                         const std::string& nome,
                                                                         const std::string& piattaforma,
                                                                         std::int64_t ora_ms) {
    return al_riparo([&] { return motore_->registra_dispositivo(conto, nome, piattaforma, ora_ms); });
}
EsitoArchivio<std::vector<Dispositivo>> Archivio::dispositivi(const std::string& conto) {
    return al_riparo([&] { return motore_->dispositivi(conto); });
}
EsitoArchivio<bool> Archivio::revoca_dispositivo(const std::string& conto, const std::string& id, std::int64_t ora_ms) {
    return al_riparo([&] { return motore_->revoca_dispositivo(conto, id, ora_ms); });
}
EsitoArchivio<bool> Archivio::dispositivo_attivo(const std::string& conto, const std::string& id) {
    return al_riparo([&] { return motore_->dispositivo_attivo(conto, id); });
}
EsitoArchivio<std::optional<std::string>> Archivio::fotografia(const std::string& conto) {
    return al_riparo([&] { return motore_->fotografia(conto); });
}
void Archivio::interrompi_letture() {
    // The function returns nothing that could carry a failure, so it does not use al_riparo and
    // the exception ends here.
    try {
        motore_->interrompi_letture();
    } catch (const std::exception&) {
        // Out of memory or of threads: the reads run on, to their end or to the shutdown's deadline.
    }
}
EsitoArchivio<EsitoSincronizza> Archivio::sincronizza(const std::string& conto, const Caricamento& caricamento) {
    return al_riparo([&] { return motore_->sincronizza(conto, caricamento); });
}
EsitoArchivio<bool> Archivio::cancella_cassaforte(const std::string& conto) {
    return al_riparo([&] { return motore_->cancella_cassaforte(conto); });
}
EsitoArchivio<bool> Archivio::sostituisci_buste(const std::string& conto, const std::string& testo) {
    return al_riparo([&] { return motore_->sostituisci_buste(conto, testo); });
}
EsitoArchivio<bool> Archivio::riporta_indice(const std::string& conto, std::uint64_t contatore) {
    return al_riparo([&] { return motore_->riporta_indice(conto, contatore); });
}
EsitoArchivio<Vuoto> Archivio::imposta_limiti(const std::string& conto, std::optional<std::uint32_t> dispositivi,
                                              std::optional<std::uint64_t> quota) {
    // The lambda has no return statement, so al_riparo takes its void branch and success is Vuoto.
    return al_riparo([&] { motore_->imposta_limiti(conto, dispositivi, quota); });
}

EsitoArchivio<std::unique_ptr<Archivio>> apri_archivio(const std::string& indirizzo) {
    // The return type is spelled out because the branches return different types, nullptr among
    // them, and deduction would fail.
    auto motore = al_riparo([&]() -> std::unique_ptr<MotoreArchivio> {
        // The prefix "sqlite:" has 7 characters and "postgresql:" 11, so "sqlite:/tmp/a.db" opens
        // "/tmp/a.db". The match is case-sensitive.
        if (indirizzo.starts_with("sqlite:")) return apri_sqlite(indirizzo.substr(7));
        if (indirizzo.starts_with("postgresql:")) return apri_postgres(indirizzo.substr(11));
        return nullptr;
    });
    // Two distinct failures: here the engine threw while opening, and its error is passed on.
    // Below, the step succeeded but returned null, meaning neither prefix matched.
    if (!motore) return std::move(motore.errore());
    if (!*motore) {
        return GuastoArchivio{GuastoArchivio::Tipo::indirizzo, "storage must be sqlite:PATH or postgresql:CONNINFO"};
    }
    // The star reaches the unique_ptr inside the result, and the move hands the engine over to the
    // Archivio, which owns it from here on.
    return std::make_unique<Archivio>(*std::move(motore));
}

}  // namespace tessivar::servizio
