/*
 * Turns a vault error into its text form: the variant name, followed by the payload for the
 * variants that carry one. testo() looks the name up by the numeric value of tipo, then its switch
 * appends the fields that belong to that variant. Document identifiers go through tra_virgolette
 * first, so a quote or line break in one comes out escaped.
 */
#include "motori/cassaforte/errore.hpp"

#include <array>
#include <cstdio>

namespace tessivar::cassaforte {
namespace {

// Indexed by the numeric value of Tipo, so the order must follow the enum exactly: Manomesso has
// value 6 and takes the seventh name. A new variant needs its name at the same position here.
constexpr std::array<const char*, 12> nomi = {
    "SegretoSbagliato", "RecuperoNonValido", "FormatoNonSupportato", "ParametriNonValidi",
    "BusteNonValide",   "RecordTroppoGrande", "Manomesso",           "IndiceNonValido",
    "VersioneVecchia",  "StoriaDiversa",      "IndiceSparito",       "Mancante",
};

// A quoted text in debug notation: quotes, reverse solidi and control characters escaped.
std::string tra_virgolette(const std::string& testo) {
    std::string uscita = "\"";
    for (char c : testo) {
        switch (c) {
            case '"': uscita.append("\\\""); break;
            case '\\': uscita.append("\\\\"); break;
            case '\n': uscita.append("\\n"); break;
            case '\r': uscita.append("\\r"); break;
            case '\t': uscita.append("\\t"); break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    char codice[12];
                    std::snprintf(codice, sizeof codice, "\\u{%x}", static_cast<unsigned>(c));
                    uscita.append(codice);
                } else {
                    uscita.push_back(c);
                }
        }
    }
    uscita.push_back('"');
    return uscita;
}

}  // namespace

std::string ErroreCassaforte::testo() const {
    std::string uscita = nomi[static_cast<std::size_t>(tipo)];
    switch (tipo) {
        case Tipo::FormatoNonSupportato: uscita += "(" + std::to_string(formato) + ")"; break;
        case Tipo::Manomesso:
        case Tipo::Mancante: uscita += "(" + tra_virgolette(doc_id) + ")"; break;
        case Tipo::VersioneVecchia:
            uscita += " { atteso: " + std::to_string(atteso) + ", ricevuto: " + std::to_string(ricevuto) + " }";
            break;
        default: break;
    }
    return uscita;
}

}  // namespace tessivar::cassaforte
