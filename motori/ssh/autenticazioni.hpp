#pragma once
// Inside the SSH module only: the authentications of a hop whose material is a key file (with the certificate beside
// it when there is one) or an outside signer. libssh has no signing hook, so the signer is served to libssh as an
// agent of ours on a private socket, as the agent path does for the user's agent.
#include "motori/ssh/albero.hpp"
#include "motori/ssh/errore_ssh.hpp"
#include "motori/ssh/piano.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace tessivar::ssh::interno {

class PassoAutenticazione {
public:
    virtual ~PassoAutenticazione() = default;
    // Runs on the driver thread with the hop's session; nothing while libssh waits for the server. The first
    // refusal is final.
    virtual std::optional<EsitoVuoto> passo(SessioneLib& s) = 0;
};

// For `AutChiaveFile` and `AutFirmaEsterna` (taken from `materiale`); nothing for the other kinds. `rifiuto` is
// "{utente}@{host}"; `limite_firma` bounds the wait for an outside signer.
std::unique_ptr<PassoAutenticazione> autenticazione_esterna(Autenticazione& materiale, std::string rifiuto,
                                                            std::chrono::milliseconds limite_firma);

// Public-key authentication whose signature the outside signer makes, waiting at most `limite` for its answer.
std::unique_ptr<PassoAutenticazione> autenticazione_firma_esterna(AutFirmaEsterna materiale, std::string rifiuto,
                                                                  std::chrono::milliseconds limite);

// A final libssh answer as the hop reports it; nothing for SSH_AUTH_AGAIN.
std::optional<EsitoVuoto> esito_autenticazione(SessioneLib& s, int risposta, const std::string& rifiuto);

}  // namespace tessivar::ssh::interno
