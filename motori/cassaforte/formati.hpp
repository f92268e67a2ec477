#pragma once
// The vault's wire records: their JSON forms as the sync server and the local archive hold them, with strict
// readers (a repeated key fails, unknown keys are skipped, the array form is accepted) and exact writers.
#include "motori/cassaforte/lettore_json.hpp"
#include "motori/cassaforte/record_chiaro.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::cassaforte {

using Byte = std::vector<std::uint8_t>;

struct Sigillo {
    Byte nonce;  // 24 bytes when made by sealing; the reader takes any length
    Byte testo;  // ciphertext followed by the 16-byte tag
    bool operator==(const Sigillo&) const = default;
};

struct Kdf {
    std::uint32_t m_kib = 0;
    std::uint32_t t = 0;
    std::uint32_t p = 0;
    bool operator==(const Kdf&) const = default;
};

struct Buste {
    std::uint32_t formato = 0;
    Kdf kdf;
    Byte sale;
    Sigillo da_password;
    Sigillo da_recupero;
    bool operator==(const Buste&) const = default;
};

struct RecordCifrato {
    std::string doc_id;
    std::uint64_t rev = 0;
    bool cancellato = false;
    Sigillo sigillo;
    bool operator==(const RecordCifrato&) const = default;
};

struct IndiceSigillato {
    std::uint64_t contatore = 0;
    Sigillo sigillo;
    bool operator==(const IndiceSigillato&) const = default;
};

struct Fotografia {
    std::optional<IndiceSigillato> indice;
    std::vector<RecordCifrato> record;
    bool operator==(const Fotografia&) const = default;
};

struct Visto {
    std::uint64_t contatore = 0;
    std::string impronta;
    bool operator==(const Visto&) const = default;
};

// Direct writers: declared key order, no white space.
std::string scrivi_buste(const Buste& buste);
void scrivi_visto(const std::optional<Visto>& visto, std::string& uscita);  // `null` for none

// Through a JSON value: the object type sorts the keys (cancellato, doc_id, rev, sigillo; nonce, testo).
nlohmann::json valore_record_cifrato(const RecordCifrato& record);
nlohmann::json valore_record_cifrati(const std::vector<RecordCifrato>& record);
nlohmann::json valore_indice_sigillato(const IndiceSigillato& indice);

// Readers of a whole answer body: only white space may follow the value.
Risultato<Buste, ErroreJson> leggi_buste(std::string_view testo);
Risultato<Fotografia, ErroreJson> leggi_fotografia(std::string_view testo);
Risultato<IndiceSigillato, ErroreJson> leggi_indice_sigillato(std::string_view testo);

// Readers at a JSON reader's current place (they throw ErroreJson). The optional forms take the literal null as
// none and hand anything else to the object reader.
RecordCifrato leggi_record_cifrato(LettoreJson& lettore);
IndiceSigillato leggi_indice_sigillato_oggetto(LettoreJson& lettore);
std::optional<IndiceSigillato> leggi_indice_sigillato(LettoreJson& lettore);
Visto leggi_visto_oggetto(LettoreJson& lettore);
std::optional<Visto> leggi_visto(LettoreJson& lettore);

}  // namespace tessivar::cassaforte
