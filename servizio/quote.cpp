/*
 * Counts what each account holds, and gives it back through the deleter of a Permesso, so dropping
 * a place is what releases it. A request tries entra first, may then queue with accoda, and ends
 * its wait with lascia; rilascia hands a freed place to the queue. Revocabili lists running work
 * by account and ends the oldest when room is needed. Each class guards its map with its own mutex
 * and runs callbacks after letting it go.
 */
#include "servizio/quote.hpp"

#include <algorithm>

namespace tessivar::servizio {

// Every tally below keeps an entry only while it is above zero: an entry left at zero would be erased by another
// holder's release, and the release of its own holder would then find none.

Permesso RichiesteInVolo::posto(const std::string& conto) {
    // The deleter calls back through this, so the object must outlive its places, and a place must
    // not be dropped while mutex_ is held: rilascia locks it.
    return Permesso(static_cast<void*>(this), [this, conto](void*) { rilascia(conto); });
}

Permesso RichiesteInVolo::entra(const std::string& conto) {
    std::lock_guard blocco(mutex_);
    if (massime_ == 0) return nullptr;
    auto& c = conti_[conto];
    // Those waiting come first.
    if (c.in_volo >= massime_ || !c.coda.empty()) {
        if (c.in_volo == 0 && c.coda.empty()) conti_.erase(conto);
        return nullptr;
    }
    ++c.in_volo;
    return posto(conto);
}

std::shared_ptr<Attesa> RichiesteInVolo::accoda(const std::string& conto, std::function<void()> sveglia) {
    auto attesa = std::make_shared<Attesa>(std::move(sveglia));
    std::lock_guard blocco(mutex_);
    auto i = conti_.find(conto);
    // A place freed since `entra`: given at once.
    if (massime_ > 0 && (i == conti_.end() || (i->second.in_volo < massime_ && i->second.coda.empty()))) {
        ++conti_[conto].in_volo;
        attesa->concesso = posto(conto);
        attesa->finita = true;
        return attesa;
    }
    // When massime_ is 0, i may be the end iterator, so that test comes first; otherwise the
    // branch above has ruled the end out.
    if (massime_ == 0 || i->second.coda.size() >= in_coda_) return nullptr;
    i->second.coda.push_back(attesa);
    return attesa;
}

Permesso RichiesteInVolo::lascia(const std::string& conto, const std::shared_ptr<Attesa>& attesa) {
    std::lock_guard blocco(mutex_);
    // The place was given before the caller gave up: the caller now owns it and must use it or
    // drop it.
    if (attesa->finita) return std::move(attesa->concesso);
    attesa->finita = true;
    auto i = conti_.find(conto);
    std::erase(i->second.coda, attesa);
    if (i->second.in_volo == 0 && i->second.coda.empty()) conti_.erase(i);
    return nullptr;
}

void RichiesteInVolo::rilascia(const std::string& conto) {
    std::shared_ptr<Attesa> prossima;
    {
        std::lock_guard blocco(mutex_);
        auto i = conti_.find(conto);
        auto& c = i->second;
        if (c.coda.empty()) {
            if (--c.in_volo == 0) conti_.erase(i);
            return;
        }
        // The place goes straight to the first waiting: the count stays.
        prossima = std::move(c.coda.front());
        // With 8 in flight and 2 waiting, a release leaves 8 in flight and 1 waiting.
        c.coda.pop_front();
        prossima->concesso = posto(conto);
        prossima->finita = true;
    }
    prossima->sveglia();
}

Permesso Revocabili::entra(const std::string& conto, std::function<void()> chiudi) {
    auto voce = std::make_shared<Voce>();
    voce->chiudi = std::move(chiudi);
    std::shared_ptr<Voce> escluso;
    {
        std::lock_guard blocco(mutex_);
        auto& lista = conti_[conto];
        voce->posto = lista.insert(lista.end(), voce);
        if (lista.size() > per_conto_) {
            escluso = std::move(lista.front());
            lista.pop_front();
            escluso->in_lista = false;
        }
    }
    // Called unlocked, because ending the work may drop its place, whose deleter takes mutex_.
    if (escluso) escluso->chiudi();
    return Permesso(static_cast<void*>(this), [this, conto, voce](void*) {
        std::lock_guard blocco(mutex_);
        if (!voce->in_lista) return;  // ended already, and out of the list
        auto i = conti_.find(conto);
        // The stored iterator is valid only while in_lista is true, hence the test before it.
        i->second.erase(voce->posto);
        voce->in_lista = false;
        if (i->second.empty()) conti_.erase(i);
    });
}

bool Revocabili::chiudi_uno(std::size_t almeno) {
    std::shared_ptr<Voce> scelta;
    {
        std::lock_guard blocco(mutex_);
        auto piu = conti_.end();
        for (auto i = conti_.begin(); i != conti_.end(); ++i) {
            if (piu == conti_.end() || i->second.size() > piu->second.size()) piu = i;
        }
        // With lists of 3 and 1, an almeno of 3 ends the oldest of the three and an almeno of 4
        // ends nothing. The floor of 1 keeps front() off an empty list.
        if (piu == conti_.end() || piu->second.size() < std::max<std::size_t>(almeno, 1)) return false;
        scelta = std::move(piu->second.front());
        piu->second.pop_front();
        scelta->in_lista = false;
        if (piu->second.empty()) conti_.erase(piu);
    }
    scelta->chiudi();
    return true;
}

}  // namespace tessivar::servizio
