/*
 * Puts the engine's vault and device operations behind named commands, and builds that engine with
 * its two background tasks. An asynchronous command fetches the engine from the application state,
 * awaits one engine step, and turns the typed result into the JSON or the error handed back to the
 * dispatcher. Steps that take no secret share con_sincro, while preparing and opening the vault
 * first move their secret out of the arguments. Giving up a prepared vault is the one synchronous
 * command.
 */
#include "nucleo/sincro/comandi_sincro.hpp"

#include "nucleo/lib/comandi.hpp"
#include "nucleo/lib/stato.hpp"

#include <functional>

namespace tessivar::nucleo {

namespace asio = boost::asio;

namespace {

// Hands out shared ownership, so a command suspended in an await keeps its engine alive even if
// the application state lets go of it. Services without an engine answer with the "archivio"
// error.
EsitoComando<std::shared_ptr<Sincro>> prendi_sincro(StatoApp& s) {
    auto presi = prendi_servizi(s);
    if (!presi) return std::move(presi.errore());
    if (!(*presi)->sincro) return nuovo_errore("archivio");
    return (*presi)->sincro;
}

// The secret argument, taken out of the call's arguments (which keep no copy) into a buffer that wipes itself.
Segreto prendi_segreto(Contesto& ctx, const char* chiave) { return Segreto::da_testo(ctx.argomenti.prendi_testo(chiave)); }

Esito riepilogo_sync(const EsitoSync<RiepilogoSync>& esito) {
    if (!esito) return errore_da_sync(esito.errore());
    return json_riepilogo(*esito);
}

Esito nulla_o_errore(const EsitoSyncVuoto& esito) {
    if (!esito) return errore_da_sync(esito.errore());
    return Esito();
}

Esito json_o_errore(EsitoSync<nlohmann::json> esito) {
    if (!esito) return errore_da_sync(esito.errore());
    return std::move(*esito);
}

// Awaits one step of the sync engine and answers its result through `risposta`; without an engine, its error.
template <class Passo, class Risposta>
asio::awaitable<Esito> con_sincro(Contesto& ctx, Passo passo, Risposta risposta) {
    // preso stays in this coroutine's frame during the await below; the step runs on a plain
    // reference and relies on that.
    auto preso = prendi_sincro(ctx.s);
    if (!preso) co_return std::move(preso.errore());
    // std::invoke accepts a pointer to a member of Sincro as well as a callable taking Sincro&,
    // such as the lambda in comando_revoca.
    co_return risposta(co_await std::invoke(passo, **preso));
}

asio::awaitable<Esito> comando_prepara(Contesto& ctx) {
    // Taken before the engine is looked up, so the secret leaves the arguments even when there is
    // no engine.
    auto password = prendi_segreto(ctx, "password");
    auto preso = prendi_sincro(ctx.s);
    if (!preso) co_return std::move(preso.errore());
    auto esito = co_await (*preso)->cassaforte_prepara(std::move(password));
    if (!esito) co_return errore_da_sync(esito.errore());
    co_return nlohmann::json(std::move(*esito));
}

asio::awaitable<Esito> comando_conferma(Contesto& ctx) { return con_sincro(ctx, &Sincro::cassaforte_conferma, riepilogo_sync); }

// One path for both ways of opening: the callers differ in the argument's name and the mode,
// "password" with Password and "codice" with Recupero.
asio::awaitable<Esito> apri(Contesto& ctx, const char* chiave, ModoApertura modo) {
    auto segreto = prendi_segreto(ctx, chiave);
    auto preso = prendi_sincro(ctx.s);
    if (!preso) co_return std::move(preso.errore());
    co_return riepilogo_sync(co_await (*preso)->apri_cassaforte(std::move(segreto), modo));
}

asio::awaitable<Esito> comando_sblocca(Contesto& ctx) { return apri(ctx, "password", ModoApertura::Password); }
asio::awaitable<Esito> comando_recupera(Contesto& ctx) { return apri(ctx, "codice", ModoApertura::Recupero); }

asio::awaitable<Esito> comando_sincronizza(Contesto& ctx) { return con_sincro(ctx, &Sincro::sincronizza_ora, riepilogo_sync); }
asio::awaitable<Esito> comando_dispositivi(Contesto& ctx) { return con_sincro(ctx, &Sincro::elenca_dispositivi, json_o_errore); }
asio::awaitable<Esito> comando_collega(Contesto& ctx) { return con_sincro(ctx, &Sincro::collega_dispositivo, nulla_o_errore); }

asio::awaitable<Esito> comando_revoca(Contesto& ctx) {
    // The id is read when con_sincro invokes the lambda, that is, once an engine has been found.
    // The lambda keeps a reference, so ctx has to outlive that moment.
    auto revoca = [&ctx](Sincro& s) { return s.revoca_dispositivo(ctx.argomenti.testo("id")); };
    return con_sincro(ctx, revoca, nulla_o_errore);
}

Esito comando_rinuncia(Contesto& ctx) {
    auto preso = prendi_sincro(ctx.s);
    if (!preso) return std::move(preso.errore());
    (*preso)->svuota_cassaforte_aperta();
    return Esito();
}

}  // namespace

void registra_comandi_sincro(GestoreComandi& gestore) {
    gestore.registra_risposte_grandi("cassaforte_prepara", CorpoAsincrono(comando_prepara));
    gestore.registra_risposte_grandi("cassaforte_conferma", CorpoAsincrono(comando_conferma));
    gestore.registra("cassaforte_rinuncia", CorpoSincrono(comando_rinuncia));
    gestore.registra_risposte_grandi("cassaforte_sblocca", CorpoAsincrono(comando_sblocca));
    gestore.registra_risposte_grandi("cassaforte_recupera", CorpoAsincrono(comando_recupera));
    gestore.registra_risposte_grandi("cassaforte_sincronizza", CorpoAsincrono(comando_sincronizza));
    gestore.registra_risposte_grandi("dispositivi", CorpoAsincrono(comando_dispositivi));
    gestore.registra_risposte_grandi("dispositivo_collega", CorpoAsincrono(comando_collega));
    gestore.registra_risposte_grandi("dispositivo_revoca", CorpoAsincrono(comando_revoca));
}

std::shared_ptr<Sincro> crea_sincro(StatoApp& s, Applicazione& app, const Servizi& servizi) {
    auto cliente = client_server_sync(url_sync_build(), servizi.account, s.runtime.fili());
    auto sincro = std::make_shared<Sincro>(servizi.nome_dispositivo, servizi.archivio, std::move(cliente),
                                           servizi.account, s.portachiavi_sistema, servizi.piattaforma,
                                           servizi.avviso_modifiche, s.runtime.pool_bloccante());
    // Captured by reference and kept by the synchronisation loop for its whole life, so app has to
    // outlive that loop.
    auto emetti = [&app](nlohmann::json dati) { app.emetti("sync", dati); };
    // Each task races its waits with timers: each runs on a strand of its own, on the worker kept for the large
    // answers that a synchronisation pass reads.
    s.runtime.nuovo_filo_sincro().avvia(Sincro::ascolta_eventi(sincro));
    s.runtime.nuovo_filo_sincro().avvia(Sincro::ciclo_sync(sincro, std::move(emetti)));
    // Both tasks hold the engine as well, so releasing this pointer does not end them: their loops
    // leave once fermato() is true.
    return sincro;
}

}  // namespace tessivar::nucleo
