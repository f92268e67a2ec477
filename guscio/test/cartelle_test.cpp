#include "guscio/cartelle.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using tessivar::guscio::cartella_scaricati;

// The save dialog starts in the folder the desktop's user-dirs.dirs names, else in the home folder; never in the
// program's working folder.
TEST(Cartelle, ScaricatiDalleCartelleDellUtente) {
    const fs::path casa = fs::temp_directory_path() / ("tessivar-cartelle-" + std::to_string(::getpid()));
    fs::create_directories(casa / ".config");
    ::setenv("HOME", casa.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (casa / ".config").c_str(), 1);
    struct Caso {
        const char* righe;
        fs::path attesa;
    };
    // The first read is the one without a download folder: a reload keeps the entries a later file leaves out.
    const Caso casi[] = {
        {"XDG_MUSIC_DIR=\"$HOME/Musica\"\n", casa},
        {"XDG_DESKTOP_DIR=\"$HOME/Scrivania\"\nXDG_DOWNLOAD_DIR=\"$HOME/Scaricati\"\n", casa / "Scaricati"},
        {"XDG_DOWNLOAD_DIR=\"/srv/arrivi\"\n", "/srv/arrivi"},
    };
    for (const auto& c : casi) {
        std::ofstream(casa / ".config" / "user-dirs.dirs") << c.righe;
        g_reload_user_special_dirs_cache();
        EXPECT_EQ(fs::path(cartella_scaricati()), c.attesa) << c.righe;
        EXPECT_NE(fs::path(cartella_scaricati()), fs::current_path()) << c.righe;
    }
    fs::remove_all(casa);
}

}  // namespace
