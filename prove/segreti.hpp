#pragma once
// A private Secret Service for one test process: its own D-Bus session bus (no service activation, so nothing
// else can answer for the keyring) and a gnome-keyring-daemon whose login collection is unlocked with a fixed
// password. The constructor points DBUS_SESSION_BUS_ADDRESS of this process at the bus, so it must run before the
// first D-Bus call of the process.
#include "prove/processo.hpp"

#include <memory>
#include <string>

namespace tessivar::prove {

class ServizioSegreti {
public:
    ServizioSegreti();
    ~ServizioSegreti();
    ServizioSegreti(const ServizioSegreti&) = delete;
    ServizioSegreti& operator=(const ServizioSegreti&) = delete;

    const std::string& indirizzo_bus() const { return indirizzo_; }
    // Stops the keyring daemon: the bus stays, with nobody answering for the Secret Service.
    void ferma_portachiavi();
    // Starts the keyring daemon again (stopping a running one first); the login collection opens unlocked.
    void avvia_portachiavi();

private:
    CartellaTemporanea cartella_;
    std::string indirizzo_;
    std::unique_ptr<Processo> bus_;
    std::unique_ptr<Processo> portachiavi_;
};

}  // namespace tessivar::prove
