// Recorded output of real programs (vim, less, htop, git log --graph, ls --color, CJK and emoji text; recorded at
// 80x24 by test/registrazioni/registra.py) fed to the model gives the screen tmux shows for the same bytes at the
// same size: text, cell colours and attributes, and the cursor. tmux reads the bytes from a raw pseudo-terminal
// and `capture-pane -e -p -N` is the reference; its escape-coded lines are read back through a fresh model, so
// that both sides are compared cell by cell.
#include "motori/terminale/test/aiuto.hpp"
#include "prove/processo.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tessivar::terminale {
namespace {

constexpr std::uint16_t colonne = 80, righe = 24;

struct SchermoTmux {
    std::string righe_codificate;
    std::uint16_t x = 0, y = 0;
};

// Lets tmux show `dati` in an 80x24 pane and answers its capture and cursor.
SchermoTmux schermo_tmux(const std::string& dati) {
    prove::CartellaTemporanea cartella;
    auto presa = (cartella / "presa").string();
    auto file = cartella / "dati.bin";
    std::ofstream(file, std::ios::binary) << dati;
    std::ofstream(cartella / "tmux.conf") << "set -g status off\n";
    std::string comando = "stty raw -echo; cat '" + file.string() + "'; tmux -S '" + presa +
                          "' wait-for -S fatto; exec sleep 600";
    std::vector<std::string> tmux{"tmux", "-S", presa, "-f", (cartella / "tmux.conf").string()};
    auto con = [&](std::vector<std::string> a) {
        auto v = tmux;
        v.insert(v.end(), a.begin(), a.end());
        return v;
    };
    // The server inherits the starter's output: it must not be a pipe that someone waits on.
    prove::Processo avvio(con({"new-session", "-d", "-x", std::to_string(colonne), "-y", std::to_string(righe),
                               comando}));
    if (avvio.attendi() != 0) throw std::runtime_error("tmux non parte");
    auto attesa = con({"wait-for", "fatto"});
    attesa.insert(attesa.begin(), {"timeout", "20"});
    prove::esegui(attesa);
    // The signal can overtake the last bytes inside the server: capture until two captures agree.
    SchermoTmux s;
    std::string prima;
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto ora = prove::esegui(con({"capture-pane", "-e", "-p", "-N"})) +
                   prove::esegui(con({"display-message", "-p", "#{cursor_x} #{cursor_y}"}));
        if (ora == prima) break;
        prima = ora;
    }
    prove::esegui(con({"kill-server"}));
    auto fine = prima.rfind('\n', prima.size() - 2);
    s.righe_codificate = prima.substr(0, fine + 1);
    std::istringstream(prima.substr(fine + 1)) >> s.x >> s.y;
    return s;
}

// tmux's lines read back through a fresh model; the escape codes of a line continue those of the line before.
Terminale rileggi(const std::string& codificate) {
    auto t = prova::crea(colonne, righe, 0);
    std::istringstream in(codificate);
    std::string riga;
    for (int y = 0; y < righe && std::getline(in, riga); ++y)
        prova::scrivi(t, "\x1b[" + std::to_string(y + 1) + ";1H" + riga);
    return t;
}

std::vector<std::string> differenze(const Terminale& nostro, const Terminale& tmux) {
    std::vector<std::string> d;
    for (std::uint16_t y = 0; y < righe; ++y) {
        auto a = nostro.riga_schermo(y), b = tmux.riga_schermo(y);
        for (std::uint16_t x = 0; x < colonne; ++x) {
            auto ca = a.celle[x], cb = b.celle[x];
            ca[3] &= ~attributo::a_capo;  // tmux does not show soft wraps in a capture
            // Nor the colour of cells erased with a background colour (it flags them as cleared); the unit tests
            // check that erasing takes the background.
            bool cancellata = ca[0] == ' ' && ca[1] == colore::testo && ca[3] == 0;
            if (cancellata && cb == std::array<std::uint32_t, 4>{' ', colore::testo, colore::sfondo, 0}) continue;
            if (ca != cb) {
                std::ostringstream o;
                o << "riga " << y << " colonna " << x << ": nostro " << std::hex << ca[0] << "/" << ca[1] << "/"
                  << ca[2] << "/" << ca[3] << " tmux " << cb[0] << "/" << cb[1] << "/" << cb[2] << "/" << cb[3];
                d.push_back(o.str());
            }
        }
        if (a.extra != b.extra) d.push_back("riga " + std::to_string(y) + ": caratteri a larghezza zero");
    }
    return d;
}

void confronta(const std::string& nome, const std::string& dati) {
    auto nostro = prova::crea(colonne, righe, 100);
    prova::scrivi(nostro, dati);
    auto rif = schermo_tmux(dati);
    auto tmux = rileggi(rif.righe_codificate);
    auto d = differenze(nostro, tmux);
    EXPECT_TRUE(d.empty()) << nome << ": " << d.size() << " celle diverse, la prima " << d.front() << "\nnostro:\n"
                           << prova::testo_schermo(nostro) << "\ntmux:\n"
                           << prova::testo_schermo(tmux);
    EXPECT_EQ(nostro.emulatore().cursore_colonna(), rif.x) << nome;
    EXPECT_EQ(nostro.emulatore().cursore_riga(), rif.y) << nome;
}

TEST(ConfrontoTmux, ProgrammiRegistrati) {
    for (const char* nome : {"ls", "vim", "less", "htop", "git", "unicode"}) {
        auto dati = prova::registrazione(nome);
        ASSERT_FALSE(dati.empty()) << nome;
        confronta(nome, dati);
        // Full-screen programs are also compared as they stood before leaving the alternate screen.
        auto uscita = dati.rfind("\x1b[?1049l");
        if (uscita != std::string::npos) confronta(std::string(nome) + " prima di uscire", dati.substr(0, uscita));
    }
}

}  // namespace
}  // namespace tessivar::terminale
