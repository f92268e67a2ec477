#pragma once
// The credential store behind one small interface. A named value of up to 510,000 bytes is kept as a base entry
// (the chunk count, then the first 2000 bytes) and numbered chunk entries "nome.1", "nome.2", ..., all under the
// one service "eu.varn.tessivar". Every operation blocks; asynchronous code goes through the three jobs at the end.
#include "motori/runtime/risultato.hpp"
#include "motori/runtime/runtime.hpp"
#include "motori/runtime/segreto.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace tessivar::nucleo {

inline constexpr const char* servizio_portachiavi = "eu.varn.tessivar";
inline constexpr std::size_t dimensione_pezzo = 2000;
inline constexpr std::size_t pezzi_massimi = 255;  // the count is one byte

inline constexpr const char* errore_troppo_grande = "segreto troppo grande";
inline constexpr const char* errore_voce_vuota = "voce del portachiavi vuota";
inline constexpr const char* errore_voce_incompleta = "voce del portachiavi incompleta";

// What went wrong, in the store's words (libsecret's message or one of the texts above).
struct ErrorePortachiavi {
    std::string testo;
    bool operator==(const ErrorePortachiavi&) const = default;
};

// A read gives the value, or none when the entry does not exist, or the error.
using LetturaSegreto = runtime::Risultato<std::optional<Segreto>, ErrorePortachiavi>;
// A write or a delete gives nothing back, or the error.
using EsitoPortachiavi = runtime::Risultato<runtime::Vuoto, ErrorePortachiavi>;

class Portachiavi {
public:
    virtual ~Portachiavi() = default;
    virtual LetturaSegreto leggi_segreto(const std::string& nome) = 0;
    virtual EsitoPortachiavi scrivi_segreto(const std::string& nome, std::span<const std::uint8_t> valore) = 0;
    virtual EsitoPortachiavi cancella_segreto(const std::string& nome) = 0;
};

// The one entry read of a store: the bytes, none when the entry does not exist, or the store's error text.
struct LetturaVoce {
    std::optional<std::string> errore;
    std::optional<Segreto> byte;
};

// The chunking scheme over single entries; PortachiaviSistema supplies the entries.
class PortachiaviAVoci : public Portachiavi {
public:
    LetturaSegreto leggi_segreto(const std::string& nome) override;
    EsitoPortachiavi scrivi_segreto(const std::string& nome, std::span<const std::uint8_t> valore) override;
    EsitoPortachiavi cancella_segreto(const std::string& nome) override;

protected:
    virtual LetturaVoce leggi_voce(const std::string& nome) = 0;
    virtual EsitoPortachiavi scrivi_voce(const std::string& nome, std::span<const std::uint8_t> byte) = 0;
    // A missing entry counts as success.
    virtual EsitoPortachiavi cancella_voce(const std::string& nome) = 0;
};

// The Secret Service through libsecret. An entry is an item of the default collection whose attributes are the
// service name and the entry name. A locked collection, or no Secret Service on the bus, is an error: libsecret
// alone would report a locked entry as missing.
class PortachiaviSistema final : public PortachiaviAVoci {
protected:
    LetturaVoce leggi_voce(const std::string& nome) override;
    EsitoPortachiavi scrivi_voce(const std::string& nome, std::span<const std::uint8_t> byte) override;
    EsitoPortachiavi cancella_voce(const std::string& nome) override;
};

inline constexpr const char* errore_bloccato = "la raccolta del portachiavi è bloccata";
// No default collection at all: the service would ask to create one and, with nobody to answer, wait for D-Bus's
// timeout. The store answers this at once instead.
inline constexpr const char* errore_senza_raccolta =
    "nessun portachiavi predefinito: crea un portachiavi e impostalo come predefinito (per esempio con «Password e "
    "chiavi»), poi riprova";

// Jobs for the blocking pool; each owns its arguments and answers the operation's result unchanged.
runtime::asio::awaitable<LetturaSegreto> leggi_segreto_bloccante(runtime::asio::thread_pool& pool, std::string nome,
                                                                 std::shared_ptr<Portachiavi> portachiavi);
runtime::asio::awaitable<EsitoPortachiavi> cancella_segreto_bloccante(runtime::asio::thread_pool& pool,
                                                                      std::string nome,
                                                                      std::shared_ptr<Portachiavi> portachiavi);
// Wipes its copy of the key once written, whatever the result.
runtime::asio::awaitable<EsitoPortachiavi> scrivi_chiave_bloccante(runtime::asio::thread_pool& pool,
                                                                   std::string nome,
                                                                   std::shared_ptr<Portachiavi> portachiavi,
                                                                   Segreto chiave);

}  // namespace tessivar::nucleo
