/*
 * Stands in for a desktop with memory alone: a clipboard string and one queue of prepared dialog
 * answers per kind. `risposta_dialogo` fills the queues and `prossima_scelta` takes from the
 * front, so answers must be queued before the dialog is asked for. One mutex guards both clipboard
 * and queues.
 */
#include "nucleo/lib/invocazione.hpp"

#include <utility>

namespace tessivar::nucleo {

EsitoServizio ApplicazioneSenzaDesktop::scrivi_appunti(const std::string& testo) {
    std::lock_guard lock(mutex_);
    appunti_ = testo;
    return runtime::Vuoto{};
}

EsitoTestoServizio ApplicazioneSenzaDesktop::leggi_appunti() {
    std::lock_guard lock(mutex_);
    return appunti_;
}

void ApplicazioneSenzaDesktop::risposta_dialogo(const nlohmann::json& risposte) {
    if (!risposte.is_object()) return;
    std::lock_guard lock(mutex_);
    for (const auto& [tipo, valore] : risposte.items()) dialoghi_[tipo].push_back(valore);
}

SceltaFile ApplicazioneSenzaDesktop::prossima_scelta(const std::string& tipo) {
    nlohmann::json r;
    {
        std::lock_guard lock(mutex_);
        auto& coda = dialoghi_[tipo];
        // An unprepared dialog is an error, distinct from a dismissed one, which is a queued null.
        if (coda.empty()) return ErroreServizio{"no answer for the " + tipo + " dialog"};
        r = std::move(coda.front());
        coda.pop_front();
    }
    if (r.is_null()) return std::optional<std::vector<std::string>>();
    std::vector<std::string> percorsi;
    // A byte path has to sit inside an outer array: [[47,97]] gives "/a".
    for (const auto& p : r.is_array() ? r : nlohmann::json::array({r})) {
        if (p.is_string()) percorsi.push_back(p.get<std::string>());
        if (!p.is_array()) continue;
        // A path that is not text, as its bytes.
        std::string byte;
        for (const auto& b : p)
            if (b.is_number_unsigned() && b.get<std::uint64_t>() < 256) byte.push_back(static_cast<char>(b.get<std::uint8_t>()));
        percorsi.push_back(std::move(byte));
    }
    return std::optional(std::move(percorsi));
}

}  // namespace tessivar::nucleo
