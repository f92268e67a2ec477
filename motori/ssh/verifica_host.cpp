/*
 * Decides whether a server's host key is accepted, by comparing its fingerprint with those stored
 * for the host and port. The checks run from strongest to weakest: exact match, conflict with a
 * stored key of the same kind, then the user's acceptance, which is stored before the connection
 * may go on.
 */
#include "motori/ssh/verifica_host.hpp"

#include "motori/ssh/configurazione.hpp"

#include <sodium.h>

#include <algorithm>

namespace tessivar::ssh {

std::string impronta_da_digest(std::span<const std::uint8_t> digest) {
    // The encoded length counts the terminating NUL: a 32-byte digest needs 44, and the later
    // `resize` leaves 43 characters.
    std::string testo(sodium_base64_encoded_len(digest.size(), sodium_base64_VARIANT_ORIGINAL_NO_PADDING), '\0');
    sodium_bin2base64(testo.data(), testo.size(), digest.data(), digest.size(),
                      sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
    testo.resize(testo.find('\0'));
    return "SHA256:" + testo;
}

std::string host_e_porta(const std::string& host, std::uint16_t porta) { return host + ":" + std::to_string(porta); }

std::vector<std::string> tipi_noti(const std::vector<ChiaveNota>& note) {
    std::vector<std::string> tipi;
    for (const auto& nota : note)
        if (!nota.tipo.empty()) tipi.push_back(nota.tipo);
    return tipi;
}

EsitoVuoto verifica_host(const HopDaVerificare& hop, HostNoti& host_noti, const ChiaveServer& chiave) {
    if (chiave.certificato) return ErroreSsh::connessione("certificati host non ancora supportati");
    const auto hp = host_e_porta(hop.host, hop.porta);
    const auto note = host_noti.chiavi_note(hop.host, hop.porta);
    if (std::any_of(note.begin(), note.end(), [&](const ChiaveNota& n) { return n.impronta == chiave.impronta; }))
        return riuscito();
    const auto genere = tipo_di_chiave(chiave.tipo);
    // A stored key without a type conflicts with every kind. This test precedes the acceptance
    // below, so accepting a fingerprint cannot override a changed key.
    if (std::any_of(note.begin(), note.end(),
                    [&](const ChiaveNota& n) { return n.tipo.empty() || tipo_di_chiave(n.tipo) == genere; }))
        return ErroreSsh::chiave_cambiata(hp, chiave.impronta, hop.salto);
    if (hop.accettata && *hop.accettata == chiave.impronta) {
        auto pin = host_noti.ricorda_host(hop.host, hop.porta, chiave.tipo, chiave.impronta);
        if (!pin) return ErroreSsh::connessione("impronte: " + pin.errore().testo);
        return riuscito();
    }
    // `unique` drops only adjacent duplicates, so the types are sorted first.
    auto noti = tipi_noti(note);
    std::sort(noti.begin(), noti.end());
    noti.erase(std::unique(noti.begin(), noti.end()), noti.end());
    return ErroreSsh::host_sconosciuto(hp, chiave.impronta, chiave.tipo, std::move(noti), hop.salto);
}

}  // namespace tessivar::ssh
