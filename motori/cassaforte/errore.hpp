#pragma once
// The vault library's one error type. It carries no message: its text form (the variant name and its payload)
// is what the synchronisation stores as an account's alarm.
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

namespace tessivar::cassaforte {

struct ErroreCassaforte {
    enum class Tipo : std::uint8_t {
        SegretoSbagliato,
        RecuperoNonValido,
        FormatoNonSupportato,
        ParametriNonValidi,
        BusteNonValide,
        RecordTroppoGrande,
        Manomesso,
        IndiceNonValido,
        VersioneVecchia,
        StoriaDiversa,
        IndiceSparito,
        Mancante,
    };
    Tipo tipo = Tipo::SegretoSbagliato;
    std::uint32_t formato = 0;         // FormatoNonSupportato
    std::string doc_id;                // Manomesso, Mancante
    std::uint64_t atteso = 0;          // VersioneVecchia
    std::uint64_t ricevuto = 0;        // VersioneVecchia

    static ErroreCassaforte di(Tipo tipo) {
        ErroreCassaforte e;
        e.tipo = tipo;
        return e;
    }
    static ErroreCassaforte formato_non_supportato(std::uint32_t formato) {
        auto e = di(Tipo::FormatoNonSupportato);
        e.formato = formato;
        return e;
    }
    static ErroreCassaforte manomesso(std::string doc_id) {
        auto e = di(Tipo::Manomesso);
        e.doc_id = std::move(doc_id);
        return e;
    }
    static ErroreCassaforte mancante(std::string doc_id) {
        auto e = di(Tipo::Mancante);
        e.doc_id = std::move(doc_id);
        return e;
    }
    static ErroreCassaforte versione_vecchia(std::uint64_t atteso, std::uint64_t ricevuto) {
        auto e = di(Tipo::VersioneVecchia);
        e.atteso = atteso;
        e.ricevuto = ricevuto;
        return e;
    }

    // "Manomesso(\"ab12\")", "VersioneVecchia { atteso: 5, ricevuto: 4 }", "SegretoSbagliato", ...
    std::string testo() const;
    bool operator==(const ErroreCassaforte&) const = default;
};

inline std::ostream& operator<<(std::ostream& o, const ErroreCassaforte& e) { return o << e.testo(); }

}  // namespace tessivar::cassaforte
