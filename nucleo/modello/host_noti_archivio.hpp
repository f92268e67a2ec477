#pragma once
// HostNotiArchivio: the pinned host keys of the local archive, as "knownHost" records, one per host, port and key
// type. Each call reads the archive afresh under its lock; a pin is written to the file before the lock goes and
// then wakes the synchronisation loop.
#include "motori/runtime/attese.hpp"
#include "motori/ssh/host_noti.hpp"
#include "nucleo/modello/archivio.hpp"

#include <memory>

namespace tessivar::nucleo {

class HostNotiArchivio final : public ssh::HostNoti {
public:
    HostNotiArchivio(std::shared_ptr<ArchivioCondiviso> archivio, std::shared_ptr<runtime::Notifica> avviso_modifiche)
        : archivio_(std::move(archivio)), avviso_modifiche_(std::move(avviso_modifiche)) {}

    std::vector<ssh::ChiaveNota> chiavi_note(const std::string& host, std::uint16_t porta) override;
    ssh::EsitoPin ricorda_host(const std::string& host, std::uint16_t porta, const std::string& tipo,
                               const std::string& impronta) override;

private:
    std::shared_ptr<ArchivioCondiviso> archivio_;
    std::shared_ptr<runtime::Notifica> avviso_modifiche_;
};

}  // namespace tessivar::nucleo
