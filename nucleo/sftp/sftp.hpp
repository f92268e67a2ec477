#pragma once
// The sftp_* commands: an SFTP handle is a connection of its own to a saved machine with one browsing session;
// listings and file operations use that session, every transfer a channel of its own on the same connection.
#include "motori/ssh/connessione.hpp"
#include "motori/ssh/sftp_client.hpp"
#include "nucleo/lib/esito.hpp"
#include "nucleo/lib/stato.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <variant>

namespace tessivar::nucleo {

class GestoreComandi;
struct Contesto;

// An open handle: its own connected chain and its browsing session.
class HandleSftp final : public SessioneSftp {
public:
    HandleSftp(ssh::SessioneSsh s, std::shared_ptr<ssh::ClientSftp> n, std::string m = {})
        : ssh(std::move(s)), navigazione(std::move(n)), macchina(std::move(m)) {}
    // Ends the browsing session, then closes the connection.
    boost::asio::awaitable<void> chiudi() override;

    ssh::SessioneSsh ssh;
    std::shared_ptr<ssh::ClientSftp> navigazione;
    std::string macchina;  // the saved machine's id: transfers to one remote file of it run one at a time
};

// The handle under `id`, or code `sessione_chiusa`.
std::variant<std::shared_ptr<HandleSftp>, ErroreComando> trova_sftp(StatoApp& s, std::uint32_t id);

// The body runs on a strand of its own, so that its races and wake-ups never run on two threads at once.
boost::asio::awaitable<Esito> sul_filo(StatoApp& s, boost::asio::awaitable<Esito> corpo);

// Hands the allocator's free pages back to the system (of every thread's arena), after large work.
void restituisci_memoria_libera();

void registra_comandi_navigazione(GestoreComandi& gestore);
void registra_comandi_trasferimenti(GestoreComandi& gestore);
void registra_comandi_sftp(GestoreComandi& gestore);

}  // namespace tessivar::nucleo
