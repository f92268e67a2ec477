#pragma once
// A credential store in memory, for a second client in the same process as the first (one process reaches one
// Secret Service, where both clients would use the same entry names).
#include "nucleo/portachiavi/portachiavi.hpp"

#include <map>
#include <mutex>
#include <string>

namespace tessivar::nucleo::prova {

class PortachiaviMemoria final : public Portachiavi {
public:
    LetturaSegreto leggi_segreto(const std::string& nome) override {
        std::lock_guard l(m_);
        auto v = voci_.find(nome);
        if (v == voci_.end()) return {};
        return std::optional<Segreto>(std::in_place, reinterpret_cast<const std::uint8_t*>(v->second.data()),
                                      v->second.size());
    }
    EsitoPortachiavi scrivi_segreto(const std::string& nome, std::span<const std::uint8_t> valore) override {
        std::lock_guard l(m_);
        voci_[nome] = std::string(valore.begin(), valore.end());
        return {};
    }
    EsitoPortachiavi cancella_segreto(const std::string& nome) override {
        std::lock_guard l(m_);
        voci_.erase(nome);
        return {};
    }

private:
    std::mutex m_;
    std::map<std::string, std::string> voci_;
};

}  // namespace tessivar::nucleo::prova
