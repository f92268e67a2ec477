#pragma once
// The connection plan of one candidate host: the jump hosts outermost first, the target, the authentication of
// each, the fingerprints the user accepted for this attempt and the known-host store.
#include "motori/runtime/segreto.hpp"
#include "motori/ssh/host_noti.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessivar::ssh {

struct AutPassword {
    Segreto password;
};
struct AutChiavePem {
    Segreto pem;                        // OpenSSH or PEM private key text
    std::optional<Segreto> passphrase;
};
struct AutAgent {};  // keys from the agent behind SSH_AUTH_SOCK, after a "none" attempt

using Autenticazione = std::variant<AutPassword, AutChiavePem, AutAgent>;

struct Salto {
    std::string host;
    std::uint16_t porta = 22;
    std::string nome_utente;
    Autenticazione autenticazione = AutAgent{};
    std::optional<std::string> accettata;
};

// The waits the chain puts a limit on; only tests shorten them.
struct Scadenze {
    std::chrono::milliseconds tcp{15000};
    std::chrono::milliseconds stretta_di_mano{15000};
    std::chrono::milliseconds keepalive{30000};  // silence before each keep-alive; the fourth unanswered one cuts
};

struct PianoConnessione {
    std::string host;
    std::uint16_t porta = 22;
    std::string nome_utente;
    Autenticazione autenticazione = AutAgent{};
    std::optional<std::string> accettata;
    std::vector<Salto> salti;            // outermost first, without the hop next to the target
    std::optional<Salto> ultimo_salto;   // the hop that reaches the target directly
    std::shared_ptr<HostNoti> host_noti;
    std::uint32_t colonne = 80;
    std::uint32_t righe = 24;
    Scadenze scadenze;
};

}  // namespace tessivar::ssh
