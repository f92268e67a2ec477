#pragma once
// Strict readers of the request bodies the server accepts: exactly one JSON object, a key given twice refused,
// every required key present with its type, unknown keys skipped. Sealed data are read as the vault's wire
// records and kept as the JSON texts their writers give, never opened.
#include "motori/cassaforte/formati.hpp"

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

}  // namespace tessivar::servizio
