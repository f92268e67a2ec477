/*
 * Pins and looks up SSH host keys in the shared archive, where each operation does its archive
 * work inside one callback, hands results out by value and signals a change only once the save has
 * succeeded.
 */
#include "nucleo/modello/host_noti_archivio.hpp"

#include "nucleo/modello/modello.hpp"

namespace tessivar::nucleo {

std::vector<ssh::ChiaveNota> HostNotiArchivio::chiavi_note(const std::string& host, std::uint16_t porta) {
    auto coppie = archivio_->con([&](Archivio& a) { return chiavi_del_host(a.contenuto.record, host, porta); });
    std::vector<ssh::ChiaveNota> note;
    for (auto& [tipo, impronta] : coppie) note.push_back({std::move(tipo), std::move(impronta)});
    return note;
}

ssh::EsitoPin HostNotiArchivio::ricorda_host(const std::string& host, std::uint16_t porta, const std::string& tipo,
                                             const std::string& impronta) {
    auto pin = archivio_->con([&](Archivio& a) -> ssh::EsitoPin {
        inserisci_record(a, record_host_noto(host, porta, tipo, impronta, ora_ms()));
        if (auto salvato = salva_archivio(a); !salvato) return ssh::ErrorePin{salvato.errore().messaggio()};
        return runtime::Vuoto{};
    });
    // An error from the save goes back to the caller without waking anyone.
    if (pin) avviso_modifiche_->notifica_uno();
    return pin;
}

}  // namespace tessivar::nucleo
