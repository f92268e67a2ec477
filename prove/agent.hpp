#pragma once
// A real ssh-agent for tests, listening on a socket in its own folder; keys are loaded with ssh-add.
#include "prove/processo.hpp"
#include "prove/sshd.hpp"

#include <memory>
#include <string>

namespace tessivar::prove {

class AgentSsh {
public:
    AgentSsh();
    const std::string& socket() const { return socket_; }
    // ssh-add of the private key; a "-cert.pub" beside it is loaded too.
    void aggiungi(const CoppiaChiavi& chiave);

private:
    CartellaTemporanea cartella_;
    std::string socket_;
    std::unique_ptr<Processo> processo_;
};

}  // namespace tessivar::prove
