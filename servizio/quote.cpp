#include "servizio/quote.hpp"

#include <algorithm>

namespace tessivar::servizio {

// Every tally below keeps an entry only while it is above zero: an entry left at zero would be erased by another
// holder's release, and the release of its own holder would then find none.

Permesso RichiesteInVolo::entra(const std::string& conto) {
    std::lock_guard blocco(mutex_);
    auto i = in_volo_.find(conto);
    if (massime_ == 0 || (i != in_volo_.end() && i->second >= massime_)) return nullptr;
    if (i == in_volo_.end()) i = in_volo_.emplace(conto, 0).first;
    ++i->second;
    return Permesso(static_cast<void*>(this), [this, conto](void*) {
        std::lock_guard blocco(mutex_);
        auto i = in_volo_.find(conto);
        if (--i->second == 0) in_volo_.erase(i);
    });
}

Permesso Bilancio::prendi(const std::string& conto, std::size_t byte) {
    std::lock_guard blocco(mutex_);
    auto quota = totale_ / 2;
    byte = std::min(byte, quota);
    auto i = per_conto_.find(conto);
    std::size_t del_conto = i == per_conto_.end() ? 0 : i->second;
    bool cede = del_conto > 0 && std::any_of(in_attesa_.begin(), in_attesa_.end(), [&](const auto& a) {
        return a.first != conto && !per_conto_.contains(a.first);
    });
    if (cede || usati_ + byte > totale_ || del_conto + byte > quota) return nullptr;
    // Nothing to hold: a place that touches no tally.
    if (byte == 0) return Permesso(static_cast<void*>(this), [](void*) {});
    usati_ += byte;
    per_conto_[conto] = del_conto + byte;
    return Permesso(static_cast<void*>(this), [this, conto, byte](void*) {
        std::lock_guard blocco(mutex_);
        usati_ -= byte;
        auto i = per_conto_.find(conto);
        if ((i->second -= byte) == 0) per_conto_.erase(i);
    });
}

bool Bilancio::tiene_poco(const std::string& conto) {
    std::lock_guard blocco(mutex_);
    std::size_t proprio = 0, massimo = 0;
    for (const auto& [chi, byte] : per_conto_) {
        if (chi == conto) proprio = byte;
        massimo = std::max(massimo, byte);
    }
    return 2 * proprio < massimo;
}

Permesso Bilancio::aspetta(const std::string& conto) {
    std::lock_guard blocco(mutex_);
    ++in_attesa_[conto];
    return Permesso(static_cast<void*>(this), [this, conto](void*) {
        std::lock_guard blocco(mutex_);
        auto i = in_attesa_.find(conto);
        if (--i->second == 0) in_attesa_.erase(i);
    });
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
    if (escluso) escluso->chiudi();
    return Permesso(static_cast<void*>(this), [this, conto, voce](void*) {
        std::lock_guard blocco(mutex_);
        if (!voce->in_lista) return;  // ended already, and out of the list
        auto i = conti_.find(conto);
        i->second.erase(voce->posto);
        voce->in_lista = false;
        if (i->second.empty()) conti_.erase(i);
    });
}

bool Revocabili::chiudi_uno(std::size_t almeno, const std::string& escluso) {
    std::shared_ptr<Voce> scelta;
    {
        std::lock_guard blocco(mutex_);
        auto piu = conti_.end();
        for (auto i = conti_.begin(); i != conti_.end(); ++i) {
            if (i->first != escluso && (piu == conti_.end() || i->second.size() > piu->second.size())) piu = i;
        }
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
