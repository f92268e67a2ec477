#include "motori/seriale/porte.hpp"
#include "prove/processo.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tessivar::seriale {
namespace {

namespace fs = std::filesystem;

// A sysfs tty class can't be staged on a live system, so the test builds the same shape of links in a folder.
void voce(const fs::path& classe, const std::string& nome, const std::string& sottosistema) {
    fs::create_directories(classe / nome);
    if (sottosistema.empty()) return;
    const fs::path dispositivo = classe / ".." / "devices" / nome;
    fs::create_directories(dispositivo);
    fs::create_directories(classe / ".." / "bus" / sottosistema);
    fs::create_symlink(fs::absolute(classe / ".." / "bus" / sottosistema), dispositivo / "subsystem");
    fs::create_directory_symlink(fs::absolute(dispositivo), classe / nome / "device");
}

TEST(ElencaPorte, KeepsDeviceBackedPortsSkipsPlaceholdersAndConsoles) {
    prove::CartellaTemporanea cartella;
    const fs::path classe = cartella / "class_tty";
    fs::create_directories(classe);
    voce(classe, "ttyUSB0", "usb-serial");
    voce(classe, "ttyACM1", "usb");
    voce(classe, "ttyS0", "pnp");       // a real UART found by firmware
    voce(classe, "ttyS3", "platform");  // a placeholder of the 8250 driver
    voce(classe, "tty1", "");           // a virtual console has no device
    voce(classe, "ptmx", "");
    voce(classe, "ttyUSB7", "usb-serial");  // unplugged a moment ago: no device node left
    const fs::path dev = cartella / "dev";
    fs::create_directories(dev);
    for (const char* nodo : {"ttyUSB0", "ttyACM1", "ttyS0", "ttyS3", "tty1", "ptmx"}) std::ofstream(dev / nodo).put('\n');
    EXPECT_EQ(elenca_porte(classe, dev), (std::vector<std::string>{(dev / "ttyACM1").string(), (dev / "ttyS0").string(),
                                                                   (dev / "ttyUSB0").string()}));
}

TEST(ElencaPorte, UnreadableClassGivesNothing) {
    EXPECT_EQ(elenca_porte("/nonexistent/class/tty"), std::nullopt);
}

}  // namespace
}  // namespace tessivar::seriale
