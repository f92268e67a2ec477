// sftp_elenca, sftp_crea_cartella, sftp_elimina, sftp_rinomina: one handle lookup, the operation on the handle's
// browsing session, the failure as the page's error. The handle stays open whatever the outcome.
#include "motori/ssh/sftp_navigazione.hpp"
#include "nucleo/connessioni/connessioni.hpp"
#include "nucleo/lib/comandi.hpp"
#include "nucleo/sftp/sftp.hpp"

namespace tessivar::nucleo {

namespace asio = boost::asio;

namespace {

// Runs browsing commands on an open handle. Each one resolves its id first, so an unknown id fails
// before any request is sent, and keeps a shared pointer across the await, so a close that removes
// the id meanwhile cannot destroy the session object under it. Listing has its own body because it
// returns data; the other commands pass a lambda to su_handle and answer with an empty success.
asio::awaitable<Esito> sftp_elenca(StatoApp& s, std::uint32_t id, std::string cartella) {
    auto trovato = trova_sftp(s, id);
    if (!trovato) co_return trovato.errore();
    const auto handle = std::move(*trovato);
    auto lettura = ssh::elenca(*handle->navigazione, std::move(cartella));
    auto voci = co_await std::move(lettura);
    if (!voci) {
        // A listing can fail after gathering many entries, so free pages are handed back here too,
        // without waiting for the handle to be closed.
        restituisci_memoria_libera();
        co_return errore_per_ui(std::move(voci.errore()));
    }
    co_return ssh::voce_json(std::move(*voci));
}

// The three single-request operations share their command shape.
template <class Operazione>
asio::awaitable<Esito> su_handle(StatoApp& s, std::uint32_t id, Operazione operazione) {
    auto trovato = trova_sftp(s, id);
    if (!trovato) co_return trovato.errore();
    const auto handle = std::move(*trovato);
    // The operation receives a plain reference, so the local handle above must outlive the await
    // that follows.
    auto richiesta = operazione(*handle->navigazione);
    auto esito = co_await std::move(richiesta);
    if (!esito) co_return errore_per_ui(std::move(esito.errore()));
    co_return Esito();
}

asio::awaitable<Esito> sftp_crea_cartella(StatoApp& s, std::uint32_t id, std::string percorso) {
    // percorso is captured by reference and lives in this frame; awaiting the result here keeps it
    // valid until the operation ends.
    auto esito = su_handle(s, id, [&](ssh::ClientSftp& c) { return ssh::crea_cartella(c, percorso); });
    const auto r = co_await std::move(esito);
    co_return r;
}

asio::awaitable<Esito> sftp_elimina(StatoApp& s, std::uint32_t id, std::string percorso, bool cartella) {
    auto esito = su_handle(s, id, [&](ssh::ClientSftp& c) { return ssh::elimina(c, percorso, cartella); });
    const auto r = co_await std::move(esito);
    co_return r;
}

asio::awaitable<Esito> sftp_rinomina(StatoApp& s, std::uint32_t id, std::string da, std::string a) {
    // Both paths are strings, so swapping them would still compile; keep the order used in the
    // registration below.
    auto esito = su_handle(s, id, [&](ssh::ClientSftp& c) { return ssh::rinomina(c, da, a); });
    const auto r = co_await std::move(esito);
    co_return r;
}

}  // namespace

void registra_comandi_navigazione(GestoreComandi& gestore) {
    gestore.registra("sftp_elenca", CorpoAsincrono([](Contesto& ctx) {
        // This reference is used only before the lambda returns: the values read through it are
        // passed by value into the coroutine's own frame.
        const auto& a = ctx.argomenti;
        return sftp_elenca(ctx.s, a.u32("id"), a.testo("cartella"));
    }));
    gestore.registra("sftp_crea_cartella", CorpoAsincrono([](Contesto& ctx) {
        const auto& a = ctx.argomenti;
        return sftp_crea_cartella(ctx.s, a.u32("id"), a.testo("percorso"));
    }));
    gestore.registra("sftp_elimina", CorpoAsincrono([](Contesto& ctx) {
        const auto& a = ctx.argomenti;
        return sftp_elimina(ctx.s, a.u32("id"), a.testo("percorso"), a.booleano("cartella"));
    }));
    gestore.registra("sftp_rinomina", CorpoAsincrono([](Contesto& ctx) {
        const auto& a = ctx.argomenti;
        return sftp_rinomina(ctx.s, a.u32("id"), a.testo("da"), a.testo("a"));
    }));
}

}  // namespace tessivar::nucleo
