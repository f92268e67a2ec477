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
    return ec || sottosistema.filename() != "platform";
}

}  // namespace

std::optional<std::vector<std::string>> elenca_porte(const std::filesystem::path& classe_tty) {
    std::error_code ec;
    std::filesystem::directory_iterator it(classe_tty, ec);
    if (ec) return std::nullopt;
    std::vector<std::string> nomi;
    for (const auto& voce : it) {
        if (porta_reale(voce.path())) nomi.push_back("/dev/" + voce.path().filename().string());
    }
    std::sort(nomi.begin(), nomi.end());
    return nomi;
}

}  // namespace tessivar::seriale
