#pragma once
// The connection plan of one candidate host: the jump hosts outermost first, the target, the authentication of
// each, the fingerprints the user accepted for this attempt and the known-host store.
#include "motori/runtime/segreto.hpp"
#include "motori/ssh/firmatario.hpp"
#include "motori/ssh/host_noti.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessivar::ssh {

struct AutPassword {
    Segreto password;
};
struct AutChiaveFile {
    std::filesystem::path percorso;     // a certificate "<name>-cert.pub" beside it is presented when present
    std::optional<Segreto> passphrase;
};
struct AutChiavePem {
    Segreto pem;                        // OpenSSH or PEM private key text
    std::optional<Segreto> passphrase;
};
struct AutAgent {};  // keys from the agent behind SSH_AUTH_SOCK, after a "none" attempt
struct AutFirmaEsterna {
    std::vector<std::uint8_t> chiave_pubblica;       // DER SubjectPublicKeyInfo of a P-256 key
    std::shared_ptr<FirmatarioEsterno> firmatario;
};

using Autenticazione = std::variant<AutPassword, AutChiaveFile, AutChiavePem, AutAgent, AutFirmaEsterna>;

enum class TipoInoltro : std::uint8_t { Locale = 0, Remoto = 1, Dinamico = 2 };

// One port forward on the target session. Locale: 127.0.0.1:porta here to host:porta_destinazione as the server
// sees it; Remoto: the server's 127.0.0.1:porta to host:porta_destinazione as this machine sees it; Dinamico: a
// SOCKS5 listener on 127.0.0.1:porta (host and porta_destinazione unused).
struct InoltroPorta {
    std::string host;
    std::uint16_t porta = 0;
    std::uint16_t porta_destinazione = 0;
    TipoInoltro tipo = TipoInoltro::Locale;
};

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
    std::chrono::milliseconds firma{60000};      // an outside signer's answer, which may wait for the user's consent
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
    std::vector<InoltroPorta> inoltri;   // started in order once the target is authenticated
    std::uint32_t colonne = 80;
    std::uint32_t righe = 24;
    Scadenze scadenze;
};

}  // namespace tessivar::ssh
