#pragma once
// The transfer tests' fixture: a driver with a saved machine and an open SFTP handle on a fresh sshd, and the few
// file helpers they share.
#include "nucleo/sftp/test/pagina.hpp"

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

namespace tessivar::nucleo::prova {

// A driver with a saved machine and an open handle on a fresh sshd, a remote and a local folder.
struct Aperto {
    prove::CartellaTemporanea casa;
    prove::Sshd sshd;
    CartellaRemota remota;
    prove::CartellaTemporanea locale;
    std::unique_ptr<Pagina> driver = std::make_unique<Pagina>(casa);
    json macchina_salvata;
    json id;
    int prossimo_canale = 100;

    explicit Aperto(prove::OpzioniSshd opzioni = {}) : sshd(std::move(opzioni)) {
        macchina_salvata = driver->ok("macchina_salva", {{"m", macchina(sshd)}});
        apri();
    }
    Pagina& pagina() { return *driver; }
    void apri() {
        id = driver->ok("sftp_apri", {{"richiesta", {{"macchina", macchina_salvata},
                                                    {"accettate", {{hp(sshd), sshd.impronta_host()}}}}}})["id"];
    }
    // The driver killed mid-work and started again on the same data folder (the same installation), handle open.
    void riavvia() {
        driver.reset();
        driver = std::make_unique<Pagina>(casa);
        apri();
    }
    int scarica(const std::string& remoto, json salva, int trasferimento = 1) {
        driver->dialogo("salva", std::move(salva));
        return driver->invia("sftp_scarica", {{"id", id}, {"trasferimento", trasferimento}, {"remoto", remoto},
                                              {"nome", fs::path(remoto).filename().string()},
                                              {"canale", {{"canale", ++prossimo_canale}}}});
    }
    int carica(std::optional<json> apri, bool segui = false, int trasferimento = 2) {
        if (apri) driver->dialogo("apri", *apri);
        return driver->invia("sftp_carica", {{"id", id}, {"trasferimento", trasferimento},
                                             {"cartella", remota.percorso().string()}, {"segui", segui},
                                             {"canale", {{"canale", ++prossimo_canale}}}});
    }
    // Leftovers of ours (partial, temporary, backup files) in a folder.
    static std::vector<std::string> avanzi(const fs::path& cartella) {
        std::vector<std::string> n;
        for (const auto& v : fs::directory_iterator(cartella)) {
            const auto nome = v.path().filename().string();
            if (nome.find(".tessivar-") != std::string::npos) n.push_back(nome);
        }
        return n;
    }
};

inline std::string casuale(std::size_t n) {
    std::mt19937_64 g(n);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(g());
    return s;
}
inline void scrivi_file(const fs::path& p, const std::string& testo) { std::ofstream(p, std::ios::binary) << testo; }
inline std::string leggi_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}
inline void file_rado(const fs::path& p, std::uintmax_t n) {
    std::ofstream(p).flush();
    fs::resize_file(p, n);
}

}  // namespace tessivar::nucleo::prova
