#pragma once
// Opening an SSH terminal on a machine's candidate hosts: each host gets a fresh plan and a connect chain, then a
// session channel with a pseudo-terminal and a shell; only a connection failure moves on to the next host. The
// same walk opens the SFTP handle.
#include "motori/ssh/connessione.hpp"
#include "nucleo/connessioni/connessioni.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tessivar::nucleo {

struct Servizi;

struct TerminaleSsh {
    ssh::SessioneSsh sessione;
    ssh::CanaleTerminale canale;  // the writing side; the output goes to the host's UscitaCanale
};

// The chain, then the session channel with "xterm-256color" of the plan's size and a shell. A refused channel or
// request is a connection failure (the library's text); the chain is then released without a disconnect.
boost::asio::awaitable<ssh::Esito<TerminaleSsh>> apri_terminale(ssh::PianoConnessione piano, ssh::UscitaCanale uscita);

using PianoPerHost = std::function<EsitoComando<ssh::PianoConnessione>(const HostCandidato&)>;
using UscitaPerHost = std::function<ssh::UscitaCanale()>;
template <class T>
using ApriSulPiano = std::function<boost::asio::awaitable<ssh::Esito<T>>(ssh::PianoConnessione)>;

// The walk over a machine's candidate hosts, whatever one host opens: the first host that opens; a plan error or
// any SSH failure but `Connessione` ends the walk at once; when every host failed to connect, the last host's error.
template <class T>
boost::asio::awaitable<EsitoComando<T>> prova_i_candidati(std::vector<HostCandidato> host,
                                                          PianoPerHost piano, ApriSulPiano<T> apri) {
    ErroreComando ultimo = nuovo_errore("connessione");
    for (const auto& candidato : host) {
        auto p = piano(candidato);
        if (!p) co_return std::move(p.errore());
        auto tentativo = apri(std::move(*p));
        auto aperto = co_await std::move(tentativo);
        if (aperto) co_return std::move(*aperto);
        const bool altro_host = aperto.errore().tipo == ssh::ErroreSsh::Tipo::Connessione;
        ultimo = errore_per_ui(std::move(aperto.errore()));
        if (!altro_host) co_return ultimo;
    }
    co_return ultimo;
}

// The terminal on the first host that opens, as `prova_i_candidati` walks them; each try gets its own output.
boost::asio::awaitable<EsitoComando<TerminaleSsh>> apri_sui_candidati(std::vector<HostCandidato> host,
                                                                      PianoPerHost piano,
                                                                      UscitaPerHost uscita);

// The candidate hosts of the stored machine `macchina`; nothing when it is gone.
std::optional<std::vector<HostCandidato>> host_della_macchina(Servizi& servizi, const std::string& macchina);

// The plan for host `h` from the stored records, with the known-hosts store of the archive.
EsitoComando<ssh::PianoConnessione> piano_dall_archivio(Servizi& servizi, const Richiesta& richiesta,
                                                        const HostCandidato& h);

}  // namespace tessivar::nucleo
