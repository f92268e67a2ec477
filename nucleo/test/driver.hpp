#pragma once
// The headless driver tessivar-prova as a scenario test sees it: a fresh application data folder, the private
// Secret Service of this test process, and calls answered one at a time.
#include "nucleo/test/segreti_privati.hpp"
#include "prove/interattivo.hpp"
#include "prove/processo.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>

namespace tessivar::nucleo::prova {

class DriverDati {
public:
    explicit DriverDati(const std::filesystem::path& casa, std::map<std::string, std::string> ambiente = {})
        : p_({TESSIVAR_PROVA}, prepara(casa, std::move(ambiente))) {}

    // Calls one command and answers its whole answer line ({"id","ok"} or {"id","err"}).
    nlohmann::json chiama(const std::string& cmd, nlohmann::json args = nlohmann::json::object()) {
        const int id = ++ultimo_;
        p_.scrivi_riga(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
        while (auto riga = p_.leggi_riga()) {
            auto j = nlohmann::json::parse(*riga);
            if (j.contains("id") && j["id"] == id) return j;
        }
        ADD_FAILURE() << "no answer to " << cmd;
        return nlohmann::json::object();
    }
    // Sends a call without waiting for it; `risposta` then answers the next answer line, whichever call it is for.
    int invia(const std::string& cmd, nlohmann::json args = nlohmann::json::object()) {
        const int id = ++ultimo_;
        p_.scrivi_riga(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
        return id;
    }
    nlohmann::json risposta() {
        while (auto riga = p_.leggi_riga()) {
            auto j = nlohmann::json::parse(*riga);
            if (j.contains("id")) return j;
        }
        ADD_FAILURE() << "no answer";
        return nlohmann::json::object();
    }
    nlohmann::json ok(const std::string& cmd, nlohmann::json args = nlohmann::json::object()) {
        auto r = chiama(cmd, std::move(args));
        EXPECT_TRUE(r.contains("ok")) << cmd << ": " << r.dump();
        return r.contains("ok") ? r["ok"] : nlohmann::json();
    }
    nlohmann::json err(const std::string& cmd, nlohmann::json args = nlohmann::json::object()) {
        auto r = chiama(cmd, std::move(args));
        EXPECT_TRUE(r.contains("err")) << cmd << ": " << r.dump();
        return r.contains("err") ? r["err"] : nlohmann::json();
    }
    int chiudi() { return p_.chiudi(); }

    static std::filesystem::path archivio(const std::filesystem::path& casa) {
        return casa / "dati" / "eu.varn.tessivar.desktop" / "archivio.bin";
    }

private:
    static std::map<std::string, std::string> prepara(const std::filesystem::path& casa,
                                                      std::map<std::string, std::string> ambiente) {
        ambiente.emplace("DBUS_SESSION_BUS_ADDRESS", segreti_privati().indirizzo_bus());
        ambiente.emplace("XDG_DATA_HOME", (casa / "dati").string());
        ambiente.emplace("HOME", casa.string());
        return ambiente;
    }
    prove::Interattivo p_;
    int ultimo_ = 0;
};

}  // namespace tessivar::nucleo::prova
