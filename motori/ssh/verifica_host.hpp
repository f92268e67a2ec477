#pragma once
// The verdict on a server's host key, taken right after the key exchange and before any authentication.
#include "motori/ssh/errore_ssh.hpp"
#include "motori/ssh/host_noti.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tessivar::ssh {

// What the handshake learnt of the server's host key.
struct ChiaveServer {
    std::string tipo;        // SSH algorithm name of the key ("ssh-ed25519", "ssh-rsa", …)
    std::string impronta;    // "SHA256:" and 43 characters
    bool certificato = false;
};

// "SHA256:" followed by the unpadded standard base64 of a SHA-256 digest.
std::string impronta_da_digest(std::span<const std::uint8_t> digest);

// Host and port joined by a colon, IPv6 addresses without brackets: the `host` of refusals and the key of `accettate`.
std::string host_e_porta(const std::string& host, std::uint16_t porta);

// The non-empty types of the known keys, in order.
std::vector<std::string> tipi_noti(const std::vector<ChiaveNota>& note);

struct HopDaVerificare {
    std::string host;
    std::uint16_t porta = 22;
    std::optional<std::string> accettata;
    bool salto = false;
};

// Accepts a pinned key or one the user accepted for this attempt (pinning it first); otherwise the refusal.
EsitoVuoto verifica_host(const HopDaVerificare& hop, HostNoti& host_noti, const ChiaveServer& chiave);

}  // namespace tessivar::ssh
