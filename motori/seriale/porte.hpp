#pragma once
// The serial ports the system knows, as /dev paths, read from sysfs.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::seriale {

// Every tty class entry backed by a device and present in `dev`, except the placeholder UARTs the 8250 driver
// registers on the platform bus whether or not a port exists; sorted by name, as paths in `dev`. Nothing when the
// class folder cannot be read.
std::optional<std::vector<std::string>> elenca_porte(const std::filesystem::path& classe_tty = "/sys/class/tty",
                                                     const std::filesystem::path& dev = "/dev");

}  // namespace tessivar::seriale
