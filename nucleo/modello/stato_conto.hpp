#pragma once
// The synchronisation state of one account, kept in the archive's `conti` map under the account uid. The
// synchronisation engine owns its meaning; the archive only reads and writes it.
#include "motori/cassaforte/formati.hpp"
#include "motori/cassaforte/lettore_json.hpp"

#include <map>
#include <optional>
#include <string>

namespace tessivar::nucleo {

struct StatoConto {
    std::map<std::string, std::string> base;  // vault document id -> content fingerprint
    std::optional<cassaforte::Visto> visto;
    std::optional<std::string> etag;
    std::optional<std::string> allarme;
    std::optional<std::string> dispositivo;
    bool revocato = false;
    std::optional<std::string> impronta_chiave;

    bool operator==(const StatoConto&) const = default;
};

// Keys in the order base, visto, etag, allarme, dispositivo, revocato, impronta_chiave; no white space.
void scrivi_stato_conto(const StatoConto& stato, std::string& uscita);
// `base` and `revocato` are required; the other fields may be missing or null; a field given twice fails, while a
// document id given twice in `base` keeps its later value.
StatoConto leggi_stato_conto(cassaforte::LettoreJson& lettore);

}  // namespace tessivar::nucleo
