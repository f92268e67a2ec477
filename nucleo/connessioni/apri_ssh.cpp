/*
 * Opens a terminal over SSH for a stored machine. The host list and the per-host plan are read
 * from the archive, `apri_sui_candidati` hands them to the shared walk, and `apri_terminale` does
 * the work for one host. Failures travel back as values, so a step runs only once the one before
 * it has succeeded.
 */
#include "nucleo/connessioni/apri_ssh.hpp"

#include "nucleo/modello/archivio.hpp"
#include "nucleo/modello/host_noti_archivio.hpp"
#include "nucleo/lib/stato.hpp"

#include <algorithm>

namespace tessivar::nucleo {

boost::asio::awaitable<ssh::Esito<TerminaleSsh>> apri_terminale(ssh::PianoConnessione piano, ssh::UscitaCanale uscita) {
    // Read the size before the plan is moved into `connetti` on the next statement; afterwards its
    // fields can't be relied on.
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

boost::asio::awaitable<EsitoComando<TerminaleSsh>> apri_sui_candidati(std::vector<HostCandidato> host,
                                                                      PianoPerHost piano,
                                                                      UscitaPerHost uscita) {
    // `uscita()` runs inside the lambda, once per try, so a failed host's output is not reused for
    // the next one.
    ApriSulPiano<TerminaleSsh> apri = [uscita = std::move(uscita)](ssh::PianoConnessione p) {
        return apri_terminale(std::move(p), uscita());
    };
    return prova_i_candidati(std::move(host), std::move(piano), std::move(apri));
}

std::optional<std::vector<HostCandidato>> host_della_macchina(Servizi& servizi, const std::string& macchina) {
    return servizi.archivio->con([&](Archivio& a) -> std::optional<std::vector<HostCandidato>> {
        const auto* r = trova_record(a, "profile", macchina);
        if (!r) return std::nullopt;
        return elenco_host(r->dati);
    });
}

EsitoComando<ssh::PianoConnessione> piano_dall_archivio(Servizi& servizi, const Richiesta& richiesta,
                                                        const HostCandidato& h) {
    auto store = std::make_shared<HostNotiArchivio>(servizi.archivio, servizi.avviso_modifiche);
    return servizi.archivio->con([&](Archivio& a) {
        // The pointers lead into the archive's records, so the plan is built inside this `con`
        // call and copies the texts it needs. A null result becomes `macchina_sparita` or
        // `salto_sparito`.
        const TrovaDati trova = [&a](std::string_view tipo, std::string_view id) -> const nlohmann::json* {
            const auto* r = trova_record(a, tipo, id);
            return r ? &r->dati : nullptr;
        };
        return piano_connessione(trova, richiesta, h, store);
    });
}

}  // namespace tessivar::nucleo
