#pragma once
// The stores behind Archivio (SQLite, PostgreSQL) and what they share. Inside a store a failure of the database
// throws ErroreArchivio; Archivio turns it into a GuastoArchivio, so no exception leaves the storage.
#include "servizio/archivio.hpp"

#include <stdexcept>
#include <string_view>
#include <vector>

namespace tessivar::servizio {

struct ErroreArchivio : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The operations of Archivio as each store implements them, throwing on failure.
class MotoreArchivio {
public:
    virtual ~MotoreArchivio() = default;

    virtual void ascolta(Ascoltatore ascoltatore) = 0;

    virtual std::optional<BusteServer> leggi_buste(const std::string& conto) = 0;
    virtual std::pair<EsitoCreazione, std::string> crea_buste(const std::string& conto, const std::string& testo) = 0;

    virtual std::optional<std::string> registra_dispositivo(const std::string& conto, const std::string& nome,
                                                            const std::string& piattaforma, std::int64_t ora_ms) = 0;
    virtual std::vector<Dispositivo> dispositivi(const std::string& conto) = 0;
    virtual bool revoca_dispositivo(const std::string& conto, const std::string& id, std::int64_t ora_ms) = 0;
    virtual bool dispositivo_attivo(const std::string& conto, const std::string& id) = 0;

    virtual std::optional<std::string> fotografia(const std::string& conto) = 0;
    virtual void interrompi_letture() = 0;
    virtual EsitoSincronizza sincronizza(const std::string& conto, const Caricamento& caricamento) = 0;

    virtual bool cancella_cassaforte(const std::string& conto) = 0;
    virtual bool sostituisci_buste(const std::string& conto, const std::string& testo) = 0;
    virtual bool riporta_indice(const std::string& conto, std::uint64_t contatore) = 0;
    virtual void imposta_limiti(const std::string& conto, std::optional<std::uint32_t> dispositivi,
                                std::optional<std::uint64_t> quota) = 0;
};

std::unique_ptr<MotoreArchivio> apri_sqlite(const std::string& percorso);
std::unique_ptr<MotoreArchivio> apri_postgres(const std::string& connessione);

std::string nuovo_id_dispositivo();  // a random UUID, lower case
std::string nuovo_etag();            // a quoted random tag
std::string testo_fotografia(const std::optional<std::string>& indice, const std::vector<std::string>& record);
std::string testo_fotografia_viste(const std::optional<std::string>& indice, const std::vector<std::string_view>& record);

}  // namespace tessivar::servizio
