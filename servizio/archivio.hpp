#pragma once
// The sync server's storage: one interface, served by SQLite (one file, one instance) or by PostgreSQL (several
// instances sharing one database, with LISTEN/NOTIFY carrying the announcements between them).
//
// The storage keeps sealed data as the texts it received and never opens them. Every operation is one transaction
// and blocks its caller; a failure of the database throws ErroreArchivio.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessivar::servizio {

struct ErroreArchivio : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Limits an account starts with; the operator changes them per account.
inline constexpr std::uint32_t limite_dispositivi_iniziale = 10;
inline constexpr std::uint64_t quota_iniziale = 32ull * 1024 * 1024;  // the snapshot stays under the client's cap
inline constexpr std::uint32_t indici_conservati = 20;                // earlier indexes the operator can restore

struct BusteServer {
    std::string testo;
    std::string etag;
};

enum class EsitoCreazione { creata, identica, esiste, quota };

struct Dispositivo {
    std::string id;
    std::string nome;
    std::string piattaforma;
    std::int64_t creato_ms = 0;
    std::optional<std::int64_t> revocato_ms;
};

// One upload: the records as their JSON texts by `doc_id`, the counter the client based them on, the new index,
// and the device sending it, checked to be active in the upload's own transaction.
struct Caricamento {
    struct Record {
        std::string doc_id;
        std::string testo;
    };
    std::vector<Record> record;
    std::uint64_t contatore_atteso = 0;
    std::uint64_t contatore = 0;  // the new index's counter
    std::string indice;
    std::string dispositivo;
};

struct EsitoSincronizza {
    enum class Tipo { fatto, conflitto, senza_cassaforte, quota, dispositivo } tipo = Tipo::fatto;
    std::uint64_t contatore = 0;  // the counter now held (after the upload, or the one that conflicted)
};

// What one instance tells every instance (itself included) after a commit.
struct Annuncio {
    enum class Tipo { novita, revoca } tipo = Tipo::novita;
    std::string conto;
    std::uint64_t contatore = 0;  // novita
    std::string dispositivo;      // revoca
};
using Ascoltatore = std::function<void(const Annuncio&)>;

class Archivio {
public:
    virtual ~Archivio() = default;

    // Announcements of committed uploads and revocations reach `ascoltatore` (from any thread).
    virtual void ascolta(Ascoltatore ascoltatore) = 0;

    virtual std::optional<BusteServer> leggi_buste(const std::string& conto) = 0;
    virtual std::pair<EsitoCreazione, std::string> crea_buste(const std::string& conto, const std::string& testo) = 0;

    // The new device's id, or none when the account already has as many active devices as it may.
    virtual std::optional<std::string> registra_dispositivo(const std::string& conto, const std::string& nome,
                                                            const std::string& piattaforma, std::int64_t ora_ms) = 0;
    virtual std::vector<Dispositivo> dispositivi(const std::string& conto) = 0;
    // False when the account has no device with that id; revoking a revoked device changes nothing.
    virtual bool revoca_dispositivo(const std::string& conto, const std::string& id, std::int64_t ora_ms) = 0;
    virtual bool dispositivo_attivo(const std::string& conto, const std::string& id) = 0;

    // {"indice": ..., "record": [...]} read in one transaction, or none without a vault.
    virtual std::optional<std::string> fotografia(const std::string& conto) = 0;
    virtual EsitoSincronizza sincronizza(const std::string& conto, const Caricamento& caricamento) = 0;

    // Operator commands: false when the account has no vault (or, for the index, no such earlier index).
    virtual bool cancella_cassaforte(const std::string& conto) = 0;
    virtual bool sostituisci_buste(const std::string& conto, const std::string& testo) = 0;
    virtual bool riporta_indice(const std::string& conto, std::uint64_t contatore) = 0;
    virtual void imposta_limiti(const std::string& conto, std::optional<std::uint32_t> dispositivi,
                                std::optional<std::uint64_t> quota) = 0;
};

// "sqlite:PATH" or "postgresql:CONNINFO" (a libpq connection string or URI).
std::unique_ptr<Archivio> apri_archivio(const std::string& indirizzo);
std::unique_ptr<Archivio> apri_sqlite(const std::string& percorso);
std::unique_ptr<Archivio> apri_postgres(const std::string& connessione);

// Shared by both stores.
std::string nuovo_id_dispositivo();  // a random UUID, lower case
std::string nuovo_etag();            // a quoted random tag
std::string testo_fotografia(const std::optional<std::string>& indice, const std::vector<std::string>& record);

}  // namespace tessivar::servizio
