#pragma once
// The page as the SFTP tests see it: the headless driver with a private keyring, calls sent at once or one at a
// time, the progress messages of each channel, and the answers of the native dialogs; a remote folder in the test
// user's home, owned by that user, for sshd's internal-sftp to work in.
#include "nucleo/test/segreti_privati.hpp"
#include "prove/interattivo.hpp"
#include "prove/processo.hpp"
#include "prove/sshd.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace tessivar::nucleo::prova {

using nlohmann::json;
namespace fs = std::filesystem;

class Pagina {
public:
    explicit Pagina(const prove::CartellaTemporanea& casa)
        : p_({TESSIVAR_PROVA}, {{"DBUS_SESSION_BUS_ADDRESS", segreti_privati().indirizzo_bus()},
                                {"XDG_DATA_HOME", (casa / "dati").string()},
                                {"HOME", casa.percorso().string()}}) {}

    // Sends a call and answers its id; the answer is read later with `risposta`.
    int invia(const std::string& cmd, json args) {
        const int id = ++ultimo_;
        p_.scrivi_riga(json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
        return id;
    }
    json risposta(int id, std::chrono::seconds limite = std::chrono::seconds(60)) {
        const auto fine = std::chrono::steady_clock::now() + limite;
        while (!risposte_.contains(id) && std::chrono::steady_clock::now() < fine) leggi();
        if (!risposte_.contains(id)) {
            ADD_FAILURE() << "no answer to call " << id;
            return json::object();
        }
        return risposte_[id];
    }
    json chiama(const std::string& cmd, json args) { return risposta(invia(cmd, std::move(args))); }
    json ok(const std::string& cmd, json args) {
        auto r = chiama(cmd, std::move(args));
        EXPECT_TRUE(r.contains("ok")) << cmd << ": " << r.dump();
        return r.contains("ok") ? r["ok"] : json();
    }
    json err(const std::string& cmd, json args) {
        auto r = chiama(cmd, std::move(args));
        EXPECT_TRUE(r.contains("err")) << cmd << ": " << r.dump();
        return r.contains("err") ? r["err"] : json();
    }
    // The answer of the next native dialog: a list of paths (Open), a path (Save) or null (dismissed).
    void dialogo(const std::string& tipo, json risposta) { p_.scrivi_riga(json{{"dialogo", {{tipo, risposta}}}}.dump()); }
    pid_t pid() const { return p_.pid(); }
    // The JSON messages that came on channel `k` so far.
    const std::vector<json>& messaggi(int k) { return canali_[k]; }
    // Reads output until `condizione` holds or `limite` passes.
    template <class F>
    bool attendi(F condizione, std::chrono::seconds limite = std::chrono::seconds(30)) {
        const auto fine = std::chrono::steady_clock::now() + limite;
        while (!condizione()) {
            if (std::chrono::steady_clock::now() > fine) return false;
            leggi();
        }
        return true;
    }

private:
    void leggi() {
        auto riga = p_.leggi_riga(std::chrono::milliseconds(200));
        if (!riga) return;
        auto j = json::parse(*riga);
        if (j.contains("id") && (j.contains("ok") || j.contains("err")))
            risposte_[j["id"].get<int>()] = j;
        else if (j.contains("canale") && j.contains("json"))
            canali_[j["canale"].get<int>()].push_back(j["json"]);
    }
    prove::Interattivo p_;
    int ultimo_ = 0;
    std::map<int, json> risposte_;
    std::map<int, std::vector<json>> canali_;
};

// A fresh folder in the test user's home, owned by that user; removed at the end.
class CartellaRemota {
public:
    CartellaRemota() {
        const auto* pw = getpwnam(prove::Sshd::utente().c_str());
        if (!pw) throw std::runtime_error("no test user");
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
        std::random_device r;
        percorso_ = fs::path(pw->pw_dir) / ("sftp-" + std::to_string(r()));
        fs::create_directories(percorso_);
        possiedi(percorso_);
    }
    ~CartellaRemota() {
        std::error_code e;
        fs::remove_all(percorso_, e);
    }
    const fs::path& percorso() const { return percorso_; }
    std::string operator/(const std::string& nome) const { return (percorso_ / nome).string(); }
    // Gives everything below the folder to the test user.
    void possiedi(const fs::path& p) const {
        if (lchown(p.c_str(), uid_, gid_) != 0) throw std::runtime_error("lchown " + p.string());
        if (fs::is_directory(fs::symlink_status(p)))
            for (const auto& v : fs::recursive_directory_iterator(p))
                if (lchown(v.path().c_str(), uid_, gid_) != 0) throw std::runtime_error("lchown");
    }

private:
    fs::path percorso_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

inline json macchina(const prove::Sshd& s) {
    return {{"name", "sftp"},  {"host", "127.0.0.1"}, {"port", s.porta()}, {"username", prove::Sshd::utente()},
            {"authMethod", "password"}, {"password", prove::Sshd::password()}};
}

inline std::string hp(const prove::Sshd& s) { return "127.0.0.1:" + std::to_string(s.porta()); }

}  // namespace tessivar::nucleo::prova
