// sftp_apri and sftp_chiudi: a handle is opened on the machine's candidate hosts like a terminal (the same plans,
// host-key questions and fallbacks) and registered under the next id only once its home folder is known.
#include "nucleo/connessioni/apri_ssh.hpp"
#include "nucleo/lib/comandi.hpp"
#include "nucleo/lib/moduli.hpp"
#include "nucleo/modello/archivio.hpp"
#include "nucleo/sftp/sftp.hpp"
#include "motori/runtime/segreto.hpp"
#include "motori/ssh/sftp_navigazione.hpp"

#include <malloc.h>

namespace tessivar::nucleo {

namespace asio = boost::asio;

// Builds and tears down SFTP handles. Opening runs from the candidate hosts to a connected chain
// and its browsing session, held together as one Aperto, then to the home folder query, and last
// to a shared HandleSftp in the registry map. The map is touched in short callbacks that never
// await, so network work happens outside them. Lookups hand out shared pointers, so a command that
// already holds a handle keeps the object alive after its id is removed. Closing takes the handle
// out of the map first, then ends the browsing session before the connection.
asio::awaitable<void> HandleSftp::chiudi() {
    navigazione->termina();
    auto chiusura = ssh::chiudi_connessione(ssh);
    co_await std::move(chiusura);
}

void restituisci_memoria_libera() { malloc_trim(0); }

std::uint32_t RegistroSftp::registra(std::shared_ptr<HandleSftp> handle) {
    // fetch_add returns the old value, so with the counter starting at 0 the first handle gets id
    // 1 and the next id 2; concurrent calls draw different values.
    const std::uint32_t id = prossimo_.fetch_add(1) + 1;
    handle_.con([&](auto& mappa) { mappa[id] = std::move(handle); });
    return id;
}

std::shared_ptr<HandleSftp> RegistroSftp::trova(std::uint32_t id) {
    return handle_.con([id](auto& mappa) -> std::shared_ptr<HandleSftp> {
        // find, not operator[], which would insert a null handle for an unknown id.
        const auto it = mappa.find(id);
        return it == mappa.end() ? nullptr : it->second;
    });
}

std::shared_ptr<HandleSftp> RegistroSftp::togli(std::uint32_t id) {
    return handle_.con([id](auto& mappa) {
        std::shared_ptr<HandleSftp> h;
        if (auto it = mappa.find(id); it != mappa.end()) {
            // Ownership moves out before erase destroys the entry, so the caller can still close
            // the handle.
            h = std::move(it->second);
            mappa.erase(it);
        }
        return h;
    });
}

asio::awaitable<void> RegistroSftp::chiudi_tutto() {
    auto tutti = handle_.con([](auto& mappa) {
        auto presi = std::move(mappa);
        // A moved-from map is valid but its content is unspecified; clear makes it surely empty.
        mappa.clear();
        return presi;
    });
    for (auto& [id, handle] : tutti) co_await handle->chiudi();
}

EsitoComando<std::shared_ptr<HandleSftp>> trova_sftp(StatoApp& s, std::uint32_t id) {
    auto handle = registro_sftp(s).trova(id);
    if (!handle) return nuovo_errore("sessione_chiusa");
    return handle;
}

namespace {

struct Aperto {
    ssh::SessioneSsh ssh;
    std::shared_ptr<ssh::ClientSftp> navigazione;
};

// The chain, then the browsing session on its target.
asio::awaitable<ssh::Esito<Aperto>> apri_handle(ssh::PianoConnessione piano) {
    auto connessione = ssh::connetti(std::move(piano));
    auto sessione = co_await std::move(connessione);
    // A failed connection ends here, before any browsing session is attempted on it.
    if (!sessione) co_return sessione.errore();
    auto avvio = ssh::ClientSftp::apri(*sessione, ssh::scadenza_navigazione);
    auto client = co_await std::move(avvio);
    if (!client) co_return client.errore();  // the chain is released without a disconnect
    co_return Aperto{std::move(*sessione), std::move(*client)};
}

asio::awaitable<EsitoComando<Aperto>> apri_sui_candidati(const std::shared_ptr<Servizi>& servizi,
                                                        const Richiesta& richiesta) {
    auto host = host_della_macchina(*servizi, richiesta.macchina);
    if (!host) co_return nuovo_errore("macchina_sparita");
    // The lambda holds references to this coroutine's parameters; they stay valid because the
    // attempts are awaited here, to the end, before the frame goes away.
    PianoPerHost piano = [&](const HostCandidato& h) { return piano_dall_archivio(*servizi, richiesta, h); };
    ApriSulPiano<Aperto> apri = apri_handle;
    auto giro = prova_i_candidati(std::move(*host), std::move(piano), std::move(apri));
    co_return co_await std::move(giro);
}

asio::awaitable<Esito> sftp_apri(StatoApp& stato, Richiesta richiesta) {
    auto presi = prendi_servizi(stato);
    if (!presi) co_return std::move(presi.errore());
    const auto servizi = std::move(*presi);
    // A guard for the request's secret: its destructor runs on every exit from here on, early
    // errors included. It refers to the optional inside richiesta, so it acts on that string and
    // not on a copy, and does nothing when no secret was given.
    struct Cancella {
        std::optional<std::string>& segreto;
        ~Cancella() {
            if (segreto) cancella(*segreto);
        }
    } cancella_segreto{richiesta.segreto};
    auto apertura = apri_sui_candidati(servizi, richiesta);
    auto aperto = co_await std::move(apertura);
    if (!aperto) co_return std::move(aperto.errore());
    auto& handle = *aperto;
    // "." is resolved by the server to the folder the session starts in.
    auto domanda = handle.navigazione->realpath(".");
    auto casa = co_await std::move(domanda);
    if (!casa) co_return errore_per_ui(ssh::errore_sftp(casa.errore()));
    // A successful reply can still carry no names, and front() on an empty list is undefined, so
    // this check must precede the answer below.
    if (casa->empty()) co_return errore_per_ui(ssh::ErroreSsh::connessione("risposta vuota a REALPATH"));
    // handle refers into aperto, so these moves empty it; use the registered object from here on.
    auto registrato = std::make_shared<HandleSftp>(std::move(handle.ssh), std::move(handle.navigazione), richiesta.macchina);
    const std::uint32_t id = registro_sftp(stato).registra(std::move(registrato));
    co_return nlohmann::json{{"casa", casa->front().nome}, {"id", id}};
}

asio::awaitable<Esito> sftp_chiudi(StatoApp& stato, std::uint32_t id) {
    auto tolto = registro_sftp(stato).togli(id);
    // An unknown or already closed id is not an error: the second of two closes finds null, skips
    // the work and still answers success.
    if (tolto) {
        auto chiusura = tolto->chiudi();
        co_await std::move(chiusura);
        restituisci_memoria_libera();  // a large listing's pages, kept by the allocator until now
    }
    co_return Esito();
}

}  // namespace

void registra_comandi_sftp(GestoreComandi& gestore) {
    gestore.registra("sftp_apri", CorpoAsincrono([](Contesto& ctx) {
        return sftp_apri(ctx.s, ctx.argomenti.modulo<Richiesta>("richiesta"));
    }));
    gestore.registra("sftp_chiudi", CorpoAsincrono([](Contesto& ctx) {
        return sftp_chiudi(ctx.s, ctx.argomenti.u32("id"));
    }));
    registra_comandi_navigazione(gestore);
    registra_comandi_trasferimenti(gestore);
}

}  // namespace tessivar::nucleo
