#pragma once
// The sftp_* commands: an SFTP handle is a connection of its own to a saved machine with one browsing session;
// listings and file operations use that session, every transfer a channel of its own on the same connection.
#include "motori/ssh/connessione.hpp"
#include "motori/ssh/sftp_client.hpp"
#include "nucleo/lib/esito.hpp"
#include "nucleo/lib/stato.hpp"
#include "nucleo/sftp/comandi_sftp.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace tessivar::nucleo {

class GestoreComandi;
struct Contesto;

// An open handle: its own connected chain and its browsing session.
class HandleSftp {
public:
    HandleSftp(ssh::SessioneSsh s, std::shared_ptr<ssh::ClientSftp> n, std::string m = {})
        : ssh(std::move(s)), navigazione(std::move(n)), macchina(std::move(m)) {}
    // Ends the browsing session, then closes the connection; never fails.
    boost::asio::awaitable<void> chiudi();

    ssh::SessioneSsh ssh;
    std::shared_ptr<ssh::ClientSftp> navigazione;
    std::string macchina;  // the saved machine's id: transfers to one remote file of it run one at a time
};

// SFTP's state in the application state: the open handles by id, the cancel flags of the running transfers and the
// uploads waiting for the answer about files that are links, by transfer id.
class RegistroSftp final : public StatoParte {
public:
    // Registers `handle` under the next id (the counter's old value + 1, 32-bit) and answers the id.
    std::uint32_t registra(std::shared_ptr<HandleSftp> handle);
    std::shared_ptr<HandleSftp> trova(std::uint32_t id);
    // Takes the handle out; null when there is none under `id`.
    std::shared_ptr<HandleSftp> togli(std::uint32_t id);
    // Takes every handle out and closes them one at a time.
    boost::asio::awaitable<void> chiudi_tutto() override;

    Custodito<std::unordered_map<std::uint32_t, std::shared_ptr<std::atomic<bool>>>> trasferimenti;
    Custodito<std::unordered_map<std::uint32_t, std::vector<std::filesystem::path>>> caricamenti_sospesi;

private:
    Custodito<std::unordered_map<std::uint32_t, std::shared_ptr<HandleSftp>>> handle_;
    std::atomic<std::uint32_t> prossimo_{0};
};

inline RegistroSftp& registro_sftp(StatoApp& s) { return s.parti.di<RegistroSftp>(); }

// The handle under `id`, or code `sessione_chiusa`.
EsitoComando<std::shared_ptr<HandleSftp>> trova_sftp(StatoApp& s, std::uint32_t id);

// Hands the allocator's free pages back to the system (of every thread's arena), after large work.
void restituisci_memoria_libera();

void registra_comandi_navigazione(GestoreComandi& gestore);
void registra_comandi_trasferimenti(GestoreComandi& gestore);

}  // namespace tessivar::nucleo
