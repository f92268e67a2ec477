#pragma once
// Strict readers of the request bodies the server accepts: exactly one JSON object, a key given twice refused,
// every required key present with its type, unknown keys skipped. Sealed data are read as the vault's wire
// records and kept as the JSON texts their writers give, never opened.
#include "motori/cassaforte/formati.hpp"
#include "servizio/blocco.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::servizio {

inline constexpr std::size_t corpo_dispositivo_massimo = 4096;
inline constexpr std::size_t nome_dispositivo_massimo = 256;  // bytes of "nome" and of "piattaforma"

struct CorpoDispositivo {
    std::string nome;
    std::string piattaforma;
};

// An upload, with its records and index already written as the texts the server stores.
struct CorpoSincronizza {
    struct Record {
        std::string doc_id;
        std::string testo;
    };
    std::vector<Record> carica;
    std::uint64_t contatore_atteso = 0;
    std::uint64_t contatore = 0;  // the new index's counter
    std::string indice;
};

// None when the body is not one; `motivo` says why (never logged: it may quote the body).
std::optional<CorpoDispositivo> leggi_corpo_dispositivo(std::string_view corpo, std::string& motivo);
std::optional<CorpoSincronizza> leggi_corpo_sincronizza(std::string_view corpo, std::string& motivo);

// The envelopes must read as the vault's envelope record; the server stores the text as it came.
bool buste_leggibili(std::string_view corpo);

// Bodies up to this size are read into memory as they come; larger ones go to a file (each connection's read buffer
// is as large, and an account's requests in flight are few, so what they hold before their memory is counted is small).
inline constexpr std::size_t corpo_in_memoria = 64 * 1024;

// A large request body held, as it comes, in an unlinked temporary file of its own, so that a client that sends
// slowly or stops before the end holds a descriptor and some disk (at most its path's cap), never memory. Memory is
// taken only once the body is whole, to read it back for its parse. Used by one task at a time.
class CorpoSuFile {
public:
    CorpoSuFile() = default;
    ~CorpoSuFile();
    CorpoSuFile(const CorpoSuFile&) = delete;
    CorpoSuFile& operator=(const CorpoSuFile&) = delete;

    // A new file in the folder for temporary files ($TMPDIR, else /var/tmp); false when none can be made there
    // (missing, full, not writable).
    bool apri();
    bool aperto() const { return fd_ >= 0; }
    // Appends `pezzo`; false when the file system refused it (full). The file then stays refused.
    bool aggiungi(std::string_view pezzo);
    bool guasto() const { return guasto_; }
    std::size_t size() const { return dimensione_; }
    // The whole body read back into memory; the file is closed (its disk freed). Throws std::system_error.
    Blocco in_memoria();
    void chiudi();

private:
    int fd_ = -1;
    std::size_t dimensione_ = 0;
    bool guasto_ = false;
};

}  // namespace tessivar::servizio
