#pragma once
// Our side of the SSH agent protocol over the Unix socket in SSH_AUTH_SOCK: listing the agent's identities, and a
// small proxy agent that shows libssh exactly one chosen identity and passes its sign requests to the real agent,
// so that keys are offered to the server one at a time and certificates never.
#include "motori/ssh/errore_ssh.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace tessivar::ssh {

struct IdentitaAgent {
    std::vector<std::uint8_t> blob;
    std::string commento;
    std::string tipo;           // the algorithm name at the start of the blob
    bool certificato = false;   // "…-cert-v01@openssh.com"
};

class ClientAgent {
public:
    // `percorso` empty: the agent is not set up (no SSH_AUTH_SOCK).
    static Esito<ClientAgent> connetti(const std::string& percorso);
    ClientAgent(ClientAgent&& altro) noexcept;
    ClientAgent& operator=(ClientAgent&&) = delete;
    ClientAgent(const ClientAgent&) = delete;
    ~ClientAgent();

    Esito<std::vector<IdentitaAgent>> identita();
    // One request (type byte and payload) and its reply (type byte and payload); nothing when the agent is gone.
    std::optional<std::vector<std::uint8_t>> richiesta(std::span<const std::uint8_t> messaggio);

private:
    explicit ClientAgent(int fd) : fd_(fd) {}
    int fd_ = -1;
};

namespace interno {
// One agent-protocol message without its length prefix, at most 256 KiB; nothing when the peer is gone.
std::optional<std::vector<std::uint8_t>> leggi_messaggio(int fd);
bool scrivi_messaggio(int fd, std::span<const std::uint8_t> messaggio);
}  // namespace interno

class ProxyAgent {
public:
    ProxyAgent(ClientAgent agente, std::vector<IdentitaAgent> offerte);
    ~ProxyAgent();
    ProxyAgent(const ProxyAgent&) = delete;
    ProxyAgent& operator=(const ProxyAgent&) = delete;

    // The socket end for ssh_set_agent_socket; libssh closes it when the session is freed. Once only.
    int fd_per_libssh();
    void scegli(std::size_t indice) { scelta_ = indice; }

private:
    void servi();
    ClientAgent agente_;
    std::vector<IdentitaAgent> offerte_;
    std::atomic<std::size_t> scelta_{0};
    int nostro_ = -1;
    int loro_ = -1;
    std::thread thread_;
};

}  // namespace tessivar::ssh
