#include "nucleo/connessioni/apri_ssh.hpp"

#include <algorithm>

namespace tessivar::nucleo {

boost::asio::awaitable<ssh::Esito<TerminaleSsh>> apri_terminale(ssh::PianoConnessione piano, ssh::UscitaCanale uscita) {
    const auto [colonne, righe] = limita_dimensioni(piano.colonne, piano.righe);
    // Awaitables are named values throughout: g++ 12 mishandles them inside larger expressions.
    auto connessione = ssh::connetti(std::move(piano));
    auto sessione = co_await std::move(connessione);
    if (!sessione) co_return sessione.errore();
    auto apertura = sessione->apri_terminale(colonne, righe, std::move(uscita));
    auto canale = co_await std::move(apertura);
    if (!canale) co_return canale.errore();
    co_return TerminaleSsh{std::move(*sessione), std::move(*canale)};
}

boost::asio::awaitable<std::variant<TerminaleSsh, ErroreComando>> apri_sui_candidati(std::vector<HostCandidato> host,
                                                                                     PianoPerHost piano,
                                                                                     UscitaPerHost uscita) {
    ErroreComando ultimo = nuovo_errore("connessione");
    for (const auto& candidato : host) {
        auto p = piano(candidato);
        if (auto* e = std::get_if<ErroreComando>(&p)) co_return std::move(*e);
        auto tentativo = apri_terminale(std::move(std::get<ssh::PianoConnessione>(p)), uscita());
        auto aperto = co_await std::move(tentativo);
        if (aperto) co_return std::move(*aperto);
        const bool altro_host = aperto.errore().tipo == ssh::ErroreSsh::Tipo::Connessione;
        ultimo = errore_per_ui(std::move(aperto.errore()));
        if (!altro_host) co_return ultimo;
    }
    co_return ultimo;
}

}  // namespace tessivar::nucleo
