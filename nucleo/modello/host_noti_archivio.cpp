#include "nucleo/modello/host_noti_archivio.hpp"

#include "nucleo/modello/modello.hpp"

namespace tessivar::nucleo {

std::vector<ssh::ChiaveNota> HostNotiArchivio::chiavi_note(const std::string& host, std::uint16_t porta) {
    auto coppie = archivio_->con([&](Archivio& a) { return chiavi_del_host(a.contenuto.record, host, porta); });
    std::vector<ssh::ChiaveNota> note;
    for (auto& [tipo, impronta] : coppie) note.push_back({std::move(tipo), std::move(impronta)});
    return note;
}

std::optional<std::string> HostNotiArchivio::ricorda_host(const std::string& host, std::uint16_t porta,
                                                          const std::string& tipo, const std::string& impronta) {
    auto errore = archivio_->con([&](Archivio& a) -> std::optional<std::string> {
        inserisci_record(a, record_host_noto(host, porta, tipo, impronta, ora_ms()));
        if (auto e = salva_archivio(a)) return e->messaggio();
        return std::nullopt;
    });
    if (!errore) avviso_modifiche_->notifica_uno();
    return errore;
}

}  // namespace tessivar::nucleo
