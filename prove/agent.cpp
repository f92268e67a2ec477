/*
 * Starts an ssh-agent on a socket in a temporary folder, waits until the socket file appears, then
 * loads keys by running ssh-add to completion.
 */
#include "prove/agent.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace tessivar::prove {

AgentSsh::AgentSsh() : socket_((cartella_ / "agent.sock").string()) {
    // -D keeps the agent in the foreground, so the child held here is the agent itself.
    processo_ = std::make_unique<Processo>(std::vector<std::string>{"ssh-agent", "-D", "-a", socket_});
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(socket_)) {
        if (std::chrono::steady_clock::now() > limite) throw std::runtime_error("ssh-agent did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void AgentSsh::aggiungi(const CoppiaChiavi& chiave) {
    esegui({"env", "SSH_AUTH_SOCK=" + socket_, "ssh-add", "-q", chiave.privata.string()});
}

}  // namespace tessivar::prove
