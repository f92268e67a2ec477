/*
 * Turns the entries of the tty class folder into a sorted list of device paths, first dropping
 * those without real hardware behind them or without a node in the device folder.
 */
#include "motori/seriale/porte.hpp"

#include <algorithm>
#include <system_error>

namespace tessivar::seriale {

namespace {

bool porta_reale(const std::filesystem::path& voce) {
    std::error_code ec;
    const auto dispositivo = voce / "device";
    if (!std::filesystem::exists(dispositivo, ec)) return false;  // virtual consoles, pseudo-terminals
    const auto sottosistema = std::filesystem::read_symlink(dispositivo / "subsystem", ec);
    // A subsystem link that can't be read counts as a real port: only a link known to end in
    // "platform" excludes the entry.
    return ec || sottosistema.filename() != "platform";
}

}  // namespace

std::optional<std::vector<std::string>> elenca_porte(const std::filesystem::path& classe_tty,
                                                     const std::filesystem::path& dev) {
    std::error_code ec;
    std::filesystem::directory_iterator it(classe_tty, ec);
    if (ec) return std::nullopt;
    std::vector<std::string> nomi;
    for (const auto& voce : it) {
        const auto nodo = dev / voce.path().filename();
        if (porta_reale(voce.path()) && std::filesystem::exists(nodo, ec)) nomi.push_back(nodo.string());
    }
    // Directory order is unspecified, so the sort makes the result stable; it compares text, so
    // ttyUSB10 comes before ttyUSB2.
    std::sort(nomi.begin(), nomi.end());
    return nomi;
}

}  // namespace tessivar::seriale
