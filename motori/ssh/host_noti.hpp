#pragma once
// HostNoti: the store of pinned host keys as the SSH module sees it. The application implements it over the archive;
// the host-key check reads and pins through it, and nothing else here touches the archive.
#include "motori/runtime/risultato.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::ssh {

struct ChiaveNota {
    std::string tipo;      // empty when the pin carries no type
    std::string impronta;
    bool operator==(const ChiaveNota&) const = default;
};

// A pin that was not saved, in the store's words.
struct ErrorePin {
    std::string testo;
    bool operator==(const ErrorePin&) const = default;
};
using EsitoPin = runtime::Risultato<runtime::Vuoto, ErrorePin>;

class HostNoti {
public:
    virtual ~HostNoti() = default;
    // The pins of that host and port in store order, duplicates kept. Never fails.
    virtual std::vector<ChiaveNota> chiavi_note(const std::string& host, std::uint16_t porta) = 0;
    // Pins a trusted key.
    virtual EsitoPin ricorda_host(const std::string& host, std::uint16_t porta, const std::string& tipo,
                                  const std::string& impronta) = 0;
};

}  // namespace tessivar::ssh
