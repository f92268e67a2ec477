#pragma once
// Shared by the SSH tests that look at the driver's read buffers: how many of a mapping's pages are resident, what
// the kernel keeps for the mapping in /proc/self/smaps, and a watch on a tree's buffer from its driver thread.
#include "motori/runtime/runtime.hpp"
#include "motori/ssh/driver.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace tessivar::ssh::prova {

inline std::size_t pagina() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

inline std::size_t pagine_residenti(const void* inizio, std::size_t dimensione) {
    std::vector<unsigned char> stato((dimensione + pagina() - 1) / pagina());
    EXPECT_EQ(mincore(const_cast<void*>(inizio), dimensione, stato.data()), 0);
    std::size_t n = 0;
    for (auto s : stato) n += s & 1;
    return n;
}

// The fields of the mapping that holds `indirizzo` ("VmFlags", "AnonHugePages", ...), as the kernel wrote them.
inline std::string campo_mappatura(const void* indirizzo, const std::string& campo) {
    const auto cercato = reinterpret_cast<std::uintptr_t>(indirizzo);
    std::ifstream smaps("/proc/self/smaps");
    bool dentro = false;
    for (std::string riga; std::getline(smaps, riga);) {
        std::uintptr_t da = 0, a = 0;
        char trattino = 0;
        std::istringstream intestazione(riga);
        if (intestazione >> std::hex >> da >> trattino >> a && trattino == '-') {
            dentro = da <= cercato && cercato < a;
            continue;
        }
        if (dentro && riga.rfind(campo + ":", 0) == 0) return riga.substr(campo.size() + 1);
    }
    return {};
}

// Looks at one read buffer of a tree after each of its driver's passes: answers once it has seen at least `almeno`
// bytes of it resident, then none (the pages went back in a quiet). `in_posto` turns true at the first look, so a
// test starts its burst only once the watch sees it.
class RilascioOsservato {
public:
    using Quale = std::function<interno::BufferLettura*(interno::Albero&)>;
    RilascioOsservato(runtime::Runtime& rt, const std::shared_ptr<interno::Driver>& driver, Quale quale,
                      std::size_t almeno)
        : stato_(std::make_shared<Stato>()) {
        auto passo = [s = stato_, quale = std::move(quale), almeno](interno::Albero& a, bool) -> std::optional<bool> {
            s->in_posto = true;
            auto* b = quale(a);
            if (!b) return std::nullopt;
            const auto residenti = pagine_residenti(b->data(), b->size());
            if (residenti * pagina() >= almeno) s->visto_pieno = true;
            if (s->visto_pieno && residenti == 0) return true;
            return std::nullopt;
        };
        esito_ = boost::asio::co_spawn(rt.executor(), driver->esegui<bool>(std::move(passo)), boost::asio::use_future);
    }
    bool in_posto() const { return stato_->in_posto; }
    bool visto_pieno() const { return stato_->visto_pieno; }
    // True once the pages went back; false when `guardia` (a guard against a hang, not a pace) ran out first.
    bool rilasciati(std::chrono::seconds guardia = std::chrono::seconds(60)) {
        return esito_.wait_for(guardia) == std::future_status::ready && esito_.get();
    }

private:
    struct Stato {
        std::atomic<bool> in_posto{false};
        std::atomic<bool> visto_pieno{false};
    };
    std::shared_ptr<Stato> stato_;
    std::future<bool> esito_;
};

}  // namespace tessivar::ssh::prova
