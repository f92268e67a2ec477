/*
 * Tracks the open event streams of each account and passes announcements to them. The board holds
 * weak pointers, so a stream lasts only while someone keeps the pointer `iscrivi` returned. Both
 * `iscrivi` and `annuncia` take strong copies under the lock and run the callbacks after releasing
 * it, so a callback may use the board without deadlock.
 */
#include "servizio/bacheca.hpp"

#include <algorithm>

namespace tessivar::servizio {

std::string evento_novita(std::uint64_t contatore) {
    // The empty line ends the event; without it the client would go on waiting for more fields.
    return "event: novita\ndata: {\"contatore\":" + std::to_string(contatore) + "}\n\n";
}

std::shared_ptr<void> Bacheca::iscrivi(Iscritto iscritto) {
    auto condiviso = std::make_shared<Iscritto>(std::move(iscritto));
    std::vector<std::shared_ptr<Iscritto>> da_chiudere;  // closed once the lock is released
    {
        std::lock_guard blocco(mutex_);
        auto& elenco = per_conto_[condiviso->conto];  // oldest first
        std::vector<std::shared_ptr<Iscritto>> vivi;
        for (const auto& w : elenco) {
            if (auto s = w.lock()) vivi.push_back(std::move(s));
        }
        auto del_dispositivo = [&](const auto& s) { return s->dispositivo == condiviso->dispositivo; };
        if (static_cast<std::size_t>(std::count_if(vivi.begin(), vivi.end(), del_dispositivo)) >= flussi_per_dispositivo) {
            auto i = std::find_if(vivi.begin(), vivi.end(), del_dispositivo);
            da_chiudere.push_back(std::move(*i));
            vivi.erase(i);
        }
        // Counted after the device's own eviction: with 32 streams, 4 of them this device's, one
        // goes, 31 remain and no other device loses one.
        if (vivi.size() >= flussi_per_conto) {
            da_chiudere.push_back(std::move(vivi.front()));
            vivi.erase(vivi.begin());
        }
        // Drops expired entries and the evicted streams, which get no further announcements even
        // if still held.
        elenco.assign(vivi.begin(), vivi.end());
        elenco.push_back(condiviso);
    }
    for (const auto& s : da_chiudere) s->chiudi();
    return condiviso;
}

std::vector<std::shared_ptr<Bacheca::Iscritto>> Bacheca::di(const std::string& conto) {
    std::vector<std::shared_ptr<Iscritto>> vivi;
    std::lock_guard blocco(mutex_);
    auto i = per_conto_.find(conto);
    if (i == per_conto_.end()) return vivi;
    for (const auto& w : i->second) {
        if (auto s = w.lock()) vivi.push_back(std::move(s));
    }
    if (vivi.empty()) per_conto_.erase(i);
    return vivi;
}

void Bacheca::annuncia(const Annuncio& annuncio) {
    auto iscritti = di(annuncio.conto);
    if (annuncio.tipo == Annuncio::Tipo::revoca) {
        for (const auto& s : iscritti) {
            if (s->dispositivo == annuncio.dispositivo) s->chiudi();
        }
        return;
    }
    auto testo = evento_novita(annuncio.contatore);
    for (const auto& s : iscritti) {
        // A closed stream stays listed until its holder lets go, so a later announcement may reach
        // both callbacks again.
        if (!s->invia(testo)) s->chiudi();
    }
}

std::size_t Bacheca::aperti() {
    std::lock_guard blocco(mutex_);
    std::size_t n = 0;
    for (const auto& [_, elenco] : per_conto_) {
        n += static_cast<std::size_t>(std::count_if(elenco.begin(), elenco.end(), [](const auto& w) { return !w.expired(); }));
    }
    return n;
}

}  // namespace tessivar::servizio
