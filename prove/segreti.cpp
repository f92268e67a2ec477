/*
 * Runs a dbus-daemon on a socket in a temporary folder and a gnome-keyring-daemon on that bus, and
 * polls until each one can be used. The constructor writes the bus configuration, waits for the
 * socket file, exports the address and only then starts the keyring, because the readiness probe
 * is a dbus-send that finds the bus through the environment. Stopping and starting the keyring
 * both wait on that probe, for the name to vanish or to appear.
 */
#include "prove/segreti.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>

namespace tessivar::prove {

namespace {

// A dbus-send that throws counts as "no owner", so a bus that cannot answer yet keeps a start-up
// wait polling instead of ending it with an exception.
bool nome_presente(const std::string& nome) {
    try {
        auto risposta = esegui({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                                "org.freedesktop.DBus.NameHasOwner", "string:" + nome});
        return risposta.find("boolean true") != std::string::npos;
    } catch (const std::exception&) {
        return false;
    }
}

// Tests the condition before the clock, so one that already holds returns without sleeping. The 15
// seconds are checked between tests and do not interrupt a slow one.
void attendi(const std::function<bool()>& condizione, const char* cosa) {
    const auto fine = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!condizione()) {
        if (std::chrono::steady_clock::now() > fine) throw std::runtime_error(std::string("timeout: ") + cosa);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

ServizioSegreti::ServizioSegreti() {
    const auto presa = cartella_ / "bus";
    indirizzo_ = "unix:path=" + presa.string();
    std::ofstream(cartella_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>"
        << indirizzo_
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
           "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    bus_ = std::make_unique<Processo>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + (cartella_ / "bus.conf").string(), "--nofork"});
    attendi([&] { return std::filesystem::exists(presa); }, "dbus-daemon");
    // The final 1 overwrites an address inherited from a desktop session. This has to precede
    // avvia_portachiavi, whose probe would otherwise ask another bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", indirizzo_.c_str(), 1);
    avvia_portachiavi();
}

ServizioSegreti::~ServizioSegreti() {
    // The keyring goes first, while the bus it is connected to still runs.
    portachiavi_.reset();
    bus_.reset();
}

void ServizioSegreti::ferma_portachiavi() {
    portachiavi_.reset();
    attendi([] { return !nome_presente("org.freedesktop.secrets"); }, "fine di gnome-keyring-daemon");
}

void ServizioSegreti::avvia_portachiavi() {
    // The old daemon must have released the name before a new one starts, or the wait at the end
    // would be satisfied by the old owner.
    if (portachiavi_) ferma_portachiavi();
    const auto controllo = cartella_ / "controllo";
    std::filesystem::create_directories(controllo);
    chmod(controllo.c_str(), 0700);
    std::filesystem::create_directories(cartella_ / "dati");
    // printf %s sends the password with no trailing newline, since --unlock reads it from standard
    // input. HOME and XDG_DATA_HOME lie in the temporary folder, so a restart finds the same
    // keyring files and the same password opens them.
    portachiavi_ = std::make_unique<Processo>(
        std::vector<std::string>{"sh", "-c",
                                 "printf %s tessivar | exec gnome-keyring-daemon --foreground --unlock "
                                 "--components=secrets --control-directory=" + controllo.string()},
        std::map<std::string, std::string>{{"HOME", cartella_.percorso().string()},
                                           {"XDG_DATA_HOME", (cartella_ / "dati").string()},
                                           {"DBUS_SESSION_BUS_ADDRESS", indirizzo_}},
        cartella_ / "portachiavi.log");
    attendi([] { return nome_presente("org.freedesktop.secrets"); }, "gnome-keyring-daemon");
}

}  // namespace tessivar::prove
