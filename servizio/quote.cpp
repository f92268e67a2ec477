#include "servizio/quote.hpp"

#include <algorithm>

namespace tessivar::servizio {

Permesso RichiesteInVolo::entra(const std::string& conto) {
    std::lock_guard blocco(mutex_);
    auto& n = in_volo_[conto];
    if (n >= massime_) return nullptr;
    ++n;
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
    auto& del_conto = per_conto_[conto];
    bool cede = del_conto > 0 && std::any_of(in_attesa_.begin(), in_attesa_.end(), [&](const auto& a) {
        return a.first != conto && !per_conto_.contains(a.first);
    });
    if (cede || usati_ + byte > totale_ || del_conto + byte > quota) {
        if (del_conto == 0) per_conto_.erase(conto);
        return nullptr;
    }
    usati_ += byte;
    del_conto += byte;
    return Permesso(static_cast<void*>(this), [this, conto, byte](void*) {
        std::lock_guard blocco(mutex_);
        usati_ -= byte;
        auto i = per_conto_.find(conto);
        if ((i->second -= byte) == 0) per_conto_.erase(i);
    });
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

}  // namespace tessivar::servizio
