#pragma once
// The sync server's storage: one interface, served by SQLite (one file, one instance) or by PostgreSQL (several
// instances sharing one database, with LISTEN/NOTIFY carrying the announcements between them).
//
// The storage keeps sealed data as the texts it received and never opens them. Every operation is one transaction
// and blocks its caller; it answers its result, or a GuastoArchivio when the database failed.
#include "motori/runtime/risultato.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::servizio {

// Why the storage gave no answer; `testo` is for the operator's log, never for a client.
struct GuastoArchivio {
    enum class Tipo {
        indirizzo,  // the storage address names no known storage
        database,   // the database failed (connection, statement, transaction)
        interno,    // anything else went wrong in the store (out of memory, a thread not started)
    } tipo = Tipo::database;
    std::string testo;
};
template <class T>
using EsitoArchivio = runtime::Risultato<T, GuastoArchivio>;
using Vuoto = runtime::Vuoto;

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

class MotoreArchivio;

class Archivio {
public:
    explicit Archivio(std::unique_ptr<MotoreArchivio> motore);
    ~Archivio();
    Archivio(const Archivio&) = delete;
    Archivio& operator=(const Archivio&) = delete;

    // Announcements of committed uploads and revocations reach `ascoltatore` (from any thread).
    EsitoArchivio<Vuoto> ascolta(Ascoltatore ascoltatore);

    EsitoArchivio<std::optional<BusteServer>> leggi_buste(const std::string& conto);
    EsitoArchivio<std::pair<EsitoCreazione, std::string>> crea_buste(const std::string& conto, const std::string& testo);

    // The new device's id, or none when the account already has as many active devices as it may.
    EsitoArchivio<std::optional<std::string>> registra_dispositivo(const std::string& conto, const std::string& nome,
                                                                   const std::string& piattaforma, std::int64_t ora_ms);
    EsitoArchivio<std::vector<Dispositivo>> dispositivi(const std::string& conto);
    // False when the account has no device with that id; revoking a revoked device changes nothing.
    EsitoArchivio<bool> revoca_dispositivo(const std::string& conto, const std::string& id, std::int64_t ora_ms);
    EsitoArchivio<bool> dispositivo_attivo(const std::string& conto, const std::string& id);

    // {"indice": ..., "record": [...]} read in one transaction, or none without a vault.
    EsitoArchivio<std::optional<std::string>> fotografia(const std::string& conto);
    // At shutdown: the snapshot reads still running are cut short (they fail), and any started later fails at once.
    // A write is never touched. Returns at once, whatever state the database is in.
    void interrompi_letture();
    EsitoArchivio<EsitoSincronizza> sincronizza(const std::string& conto, const Caricamento& caricamento);

    // Operator commands: false when the account has no vault (or, for the index, no such earlier index).
    EsitoArchivio<bool> cancella_cassaforte(const std::string& conto);
    EsitoArchivio<bool> sostituisci_buste(const std::string& conto, const std::string& testo);
    EsitoArchivio<bool> riporta_indice(const std::string& conto, std::uint64_t contatore);
    EsitoArchivio<Vuoto> imposta_limiti(const std::string& conto, std::optional<std::uint32_t> dispositivi,
                                        std::optional<std::uint64_t> quota);

private:
    std::unique_ptr<MotoreArchivio> motore_;
};

// "sqlite:PATH" or "postgresql:CONNINFO" (a libpq connection string or URI).
EsitoArchivio<std::unique_ptr<Archivio>> apri_archivio(const std::string& indirizzo);

}  // namespace tessivar::servizio
