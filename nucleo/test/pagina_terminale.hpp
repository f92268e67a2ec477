#pragma once
// The page as the terminal scenario tests see it: the headless driver with a private keyring, calls answered one at
// a time, and the screen of each session channel built from the frames the driver prints.
#include "nucleo/test/schermo_frame.hpp"
#include "nucleo/test/segreti_privati.hpp"
#include "prove/interattivo.hpp"
#include "prove/processo.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace tessivar::nucleo::prova {

class PaginaTerminale {
public:
    // `ambiente`: variables of the driver beside its data folder, home and keyring.
    explicit PaginaTerminale(const prove::CartellaTemporanea& casa, std::map<std::string, std::string> ambiente = {})
        : p_({TESSIVAR_PROVA}, prepara(casa, std::move(ambiente))) {}

    nlohmann::json chiama(const std::string& cmd, nlohmann::json args) {
        const int id = ++ultimo_;
        p_.scrivi_riga(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
        while (auto riga = leggi()) {
            if (riga->contains("id") && (*riga)["id"] == id) return *riga;
        }
        ADD_FAILURE() << "no answer to " << cmd;
        return nlohmann::json::object();
    }
    // Calls the opening command `cmd` with `richiesta` on a fresh channel; the answer line.
    nlohmann::json apri_canale(const std::string& cmd, nlohmann::json richiesta) {
        ++canale_;
        return chiama(cmd, {{"richiesta", std::move(richiesta)}, {"canale", {{"canale", canale_}}}});
    }
    // The channel of the last opening.
    int canale() const { return canale_; }
    const Schermo& schermo(int canale) { return schermi_[canale]; }
    // Reads the driver's output until the screen of `canale` satisfies `condizione` or `limite` passes.
    bool attendi(int canale, const std::function<bool(const Schermo&)>& condizione,
                 std::chrono::milliseconds limite = std::chrono::seconds(20)) {
        const auto fine = std::chrono::steady_clock::now() + limite;
        while (!condizione(schermi_[canale])) {
            if (std::chrono::steady_clock::now() > fine) return false;
            leggi(std::chrono::milliseconds(200));
        }
        return true;
    }

private:
    static std::map<std::string, std::string> prepara(const prove::CartellaTemporanea& casa,
                                                      std::map<std::string, std::string> ambiente) {
        ambiente.emplace("DBUS_SESSION_BUS_ADDRESS", segreti_privati().indirizzo_bus());
        ambiente.emplace("XDG_DATA_HOME", (casa / "dati").string());
        ambiente.emplace("HOME", casa.percorso().string());
        return ambiente;
    }
    std::optional<nlohmann::json> leggi(std::chrono::milliseconds limite = std::chrono::seconds(20)) {
        auto riga = p_.leggi_riga(limite);
        if (!riga) return std::nullopt;
        auto j = nlohmann::json::parse(*riga);
        if (j.contains("canale") && j.contains("bin"))
            schermi_[j["canale"].get<int>()].applica(da_base64(j["bin"].get<std::string>()));
        return j;
    }
    prove::Interattivo p_;
    int ultimo_ = 0;
    int canale_ = 0;
    std::map<int, Schermo> schermi_;
};

}  // namespace tessivar::nucleo::prova
