#include "nucleo/lib/errore_seriale.hpp"

namespace tessivar::nucleo {

using nlohmann::json;

json causa_seriale(const seriale::ErroreSeriale& e) {
    using T = seriale::ErroreSeriale::Tipo;
    const auto di_sistema = [&](const char* codice) {
        json j{{"codice", codice}, {"errno", e.numero}, {"sistema", e.sistema}};
        if (e.tipo == T::Apertura) j["percorso"] = e.percorso;
        return j;
    };
    switch (e.tipo) {
    case T::Velocita:
        return {{"codice", "seriale_velocita"}, {"velocita", e.valore}, {"minima", seriale::velocita_minima},
                {"massima", seriale::velocita_massima}};
    case T::DatiStop: return {{"codice", "seriale_dati_stop"}};
    case T::DurataBreak:
        return {{"codice", "seriale_durata_break"},
                {"durata", seriale::durata_breve(std::chrono::nanoseconds(e.valore))}};
    case T::Apertura: return di_sistema("seriale_apertura");
    case T::Linea: return di_sistema("seriale_linea");
    case T::Persa: return di_sistema("seriale_persa");
    case T::Scollegato: return {{"codice", "seriale_scollegato"}};
    case T::Chiusa: break;
    }
    return {{"codice", "sessione_chiusa"}};
}

ErroreComando errore_seriale(std::string codice, const seriale::ErroreSeriale& e) {
    return errore_con_causa(std::move(codice), e.messaggio(), causa_seriale(e));
}

}  // namespace tessivar::nucleo
