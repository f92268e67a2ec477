/*
 * Converts the vault's stored records to and from JSON. Reading goes through LettoreJson: each
 * object reader hands leggi_struttura its list of field names and a callback that receives a
 * field's position in that list, and nested objects call the next reader on the same lettore.
 * Writing takes two routes, either appending text directly in a fixed key order or building an
 * nlohmann value that the caller serialises. The names and positions in each campi list must stay
 * in step with the callback below it and with the keys the writers produce.
 */
#include "motori/cassaforte/formati.hpp"

#include "motori/cassaforte/canonico.hpp"

#include <array>

namespace tessivar::cassaforte {
namespace {

// Writes the separator and the key, leaving the caller to append the value straight after. The
// first member of an object must pass primo as true, or the object would start with a comma. The
// key is copied without escaping, so it has to be a plain literal.
void membro(std::string& uscita, const char* chiave, bool primo = false) {
    if (!primo) uscita.push_back(',');
    uscita.push_back('"');
    uscita.append(chiave);
    uscita.append("\":");
}

void scrivi_numero(std::string& uscita, std::uint64_t numero) { uscita.append(std::to_string(numero)); }

// Base64 text contains no quote or reverse solidus, so it can stand between quotes without JSON
// escaping.
void scrivi_byte(std::string& uscita, const Byte& byte) {
    uscita.push_back('"');
    uscita.append(base64(byte));
    uscita.push_back('"');
}

// Gives the same key order as the sorted object from valore_sigillo, because nonce sorts before
// testo.
void scrivi_sigillo(std::string& uscita, const Sigillo& sigillo) {
    uscita.push_back('{');
    membro(uscita, "nonce", true);
    scrivi_byte(uscita, sigillo.nonce);
    membro(uscita, "testo");
    scrivi_byte(uscita, sigillo.testo);
    uscita.push_back('}');
}

nlohmann::json valore_sigillo(const Sigillo& sigillo) {
    return nlohmann::json{{"nonce", base64(sigillo.nonce)}, {"testo", base64(sigillo.testo)}};
}

Sigillo leggi_sigillo(LettoreJson& lettore) {
    static constexpr std::array<const char*, 2> campi = {"nonce", "testo"};
    Sigillo sigillo;
    // Lengths are not checked here: an empty or short nonce is stored as read, and it is left to
    // whoever opens the seal to deal with it.
    lettore.leggi_struttura({"Sigillo", campi}, [&](std::size_t campo) {
        (campo == 0 ? sigillo.nonce : sigillo.testo) = lettore.leggi_byte();
    });
    return sigillo;
}

Kdf leggi_kdf(LettoreJson& lettore) {
    static constexpr std::array<const char*, 3> campi = {"m_kib", "t", "p"};
    Kdf kdf;
    lettore.leggi_struttura({"Kdf", campi}, [&](std::size_t campo) {
        // The pointers stand in the order of campi, so position 1 is the key t and fills kdf.t.
        // Reordering one list without the other would silently swap parameters of the same type.
        std::uint32_t* destinazioni[] = {&kdf.m_kib, &kdf.t, &kdf.p};
        *destinazioni[campo] = lettore.leggi_u32();
    });
    return kdf;
}

Buste leggi_buste_oggetto(LettoreJson& lettore) {
    static constexpr std::array<const char*, 5> campi = {"formato", "kdf", "sale", "da_password", "da_recupero"};
    Buste buste;
    lettore.leggi_struttura({"Buste", campi}, [&](std::size_t campo) {
        switch (campo) {
            case 0: buste.formato = lettore.leggi_u32(); break;
            case 1: buste.kdf = leggi_kdf(lettore); break;
            case 2: buste.sale = lettore.leggi_byte(); break;
            case 3: buste.da_password = leggi_sigillo(lettore); break;
            // Position 4, da_recupero, is the one left for default; a sixth field would need its
            // own case before it.
            default: buste.da_recupero = leggi_sigillo(lettore); break;
        }
    });
    return buste;
}

Fotografia leggi_fotografia_oggetto(LettoreJson& lettore) {
    static constexpr std::array<const char*, 2> campi = {"indice", "record"};
    Fotografia fotografia;
    // Bit 0 of the mask lets the field at position 0, indice, be absent: a body holding just a
    // record list reads and leaves fotografia.indice empty. The record list has no such bit.
    lettore.leggi_struttura({"Fotografia", campi, 0b01}, [&](std::size_t campo) {
        if (campo == 0) {
            fotografia.indice = leggi_indice_sigillato(lettore);
            return;
        }
        fotografia.record.clear();
        // The callback runs once per array element and must consume exactly one record from the
        // reader. The order of the array is kept, which matters to the merge when two records
        // share a doc_id.
        lettore.leggi_lista([&] { fotografia.record.push_back(leggi_record_cifrato(lettore)); });
    });
    return fotografia;
}

}  // namespace

// Takes the values as they stand. Whether rev, cancellato and the seal agree with the index is
// decided later, in record_remoti.
RecordCifrato leggi_record_cifrato(LettoreJson& lettore) {
    static constexpr std::array<const char*, 4> campi = {"doc_id", "rev", "cancellato", "sigillo"};
    RecordCifrato record;
    lettore.leggi_struttura({"RecordCifrato", campi}, [&](std::size_t campo) {
        switch (campo) {
            case 0: record.doc_id = lettore.leggi_testo(); break;
            case 1: record.rev = lettore.leggi_u64(); break;
            case 2: record.cancellato = lettore.leggi_bool(); break;
            default: record.sigillo = leggi_sigillo(lettore); break;
        }
    });
    return record;
}

// Builds the text by hand to keep the declared key order, which an nlohmann object would sort.
// With m_kib 8, t 3 and p 1 the kdf part is {"m_kib":8,"t":3,"p":1}.
std::string scrivi_buste(const Buste& buste) {
    std::string uscita = "{";
    membro(uscita, "formato", true);
    scrivi_numero(uscita, buste.formato);
    membro(uscita, "kdf");
    uscita.push_back('{');
    membro(uscita, "m_kib", true);
    scrivi_numero(uscita, buste.kdf.m_kib);
    membro(uscita, "t");
    scrivi_numero(uscita, buste.kdf.t);
    membro(uscita, "p");
    scrivi_numero(uscita, buste.kdf.p);
    uscita.push_back('}');
    membro(uscita, "sale");
    scrivi_byte(uscita, buste.sale);
    membro(uscita, "da_password");
    scrivi_sigillo(uscita, buste.da_password);
    membro(uscita, "da_recupero");
    scrivi_sigillo(uscita, buste.da_recupero);
    uscita.push_back('}');
    return uscita;
}

// Appends to uscita without clearing it, so the result can be embedded in a larger text. The
// fingerprint goes through scrivi_stringa_json because, unlike base64, a string taken from input
// may need escaping.
void scrivi_visto(const std::optional<Visto>& visto, std::string& uscita) {
    if (!visto) {
        uscita.append("null");
        return;
    }
    uscita.push_back('{');
    membro(uscita, "contatore", true);
    scrivi_numero(uscita, visto->contatore);
    membro(uscita, "impronta");
    scrivi_stringa_json(visto->impronta, uscita);
    uscita.push_back('}');
}

nlohmann::json valore_record_cifrato(const RecordCifrato& record) {
    return nlohmann::json{{"doc_id", record.doc_id},
                          {"rev", record.rev},
                          {"cancellato", record.cancellato},
                          {"sigillo", valore_sigillo(record.sigillo)}};
}

nlohmann::json valore_record_cifrati(const std::vector<RecordCifrato>& record) {
    // Starting from an explicit array makes an empty list serialise as []; a default JSON value
    // would give null.
    nlohmann::json lista = nlohmann::json::array();
    for (const auto& r : record) lista.push_back(valore_record_cifrato(r));
    return lista;
}

nlohmann::json valore_indice_sigillato(const IndiceSigillato& indice) {
    return nlohmann::json{{"contatore", indice.contatore}, {"sigillo", valore_sigillo(indice.sigillo)}};
}

IndiceSigillato leggi_indice_sigillato_oggetto(LettoreJson& lettore) {
    static constexpr std::array<const char*, 2> campi = {"contatore", "sigillo"};
    IndiceSigillato indice;
    lettore.leggi_struttura({"IndiceSigillato", campi}, [&](std::size_t campo) {
        if (campo == 0) indice.contatore = lettore.leggi_u64();
        else indice.sigillo = leggi_sigillo(lettore);
    });
    return indice;
}

std::optional<IndiceSigillato> leggi_indice_sigillato(LettoreJson& lettore) {
    // One peeked character is enough to choose, since neither the object form nor the array form
    // can start with n.
    if (lettore.guarda() == 'n') {
        lettore.salta_valore();  // only the exact literal null passes
        return std::nullopt;
    }
    return leggi_indice_sigillato_oggetto(lettore);
}

Visto leggi_visto_oggetto(LettoreJson& lettore) {
    static constexpr std::array<const char*, 2> campi = {"contatore", "impronta"};
    Visto visto;
    lettore.leggi_struttura({"Visto", campi}, [&](std::size_t campo) {
        if (campo == 0) visto.contatore = lettore.leggi_u64();
        else visto.impronta = lettore.leggi_testo();
    });
    return visto;
}

std::optional<Visto> leggi_visto(LettoreJson& lettore) {
    if (lettore.guarda() == 'n') {
        lettore.salta_valore();
        return std::nullopt;
    }
    return leggi_visto_oggetto(lettore);
}

Risultato<Buste, ErroreJson> leggi_buste(std::string_view testo) {
    return leggi_con<Buste>(testo, leggi_buste_oggetto);
}

Risultato<Fotografia, ErroreJson> leggi_fotografia(std::string_view testo) {
    return leggi_con<Fotografia>(testo, leggi_fotografia_oggetto);
}

// Uses the object reader directly, so a body of null is an error here, while the overload that
// takes a LettoreJson returns none for it.
Risultato<IndiceSigillato, ErroreJson> leggi_indice_sigillato(std::string_view testo) {
    return leggi_con<IndiceSigillato>(testo, leggi_indice_sigillato_oggetto);
}

}  // namespace tessivar::cassaforte
