/*
 * Connects the account to the rest of the application: builds it, starts its restore in the
 * background and answers the account commands. The commands take the current services through
 * servizi_con_account and turn account or sync errors into command errors. They are coroutines, so
 * they hold the services by shared pointer across their waits.
 */
#include "nucleo/account/comandi_account.hpp"

#include "nucleo/sincro/sincro.hpp"

namespace tessivar::nucleo {

std::shared_ptr<Account> crea_account(StatoApp& s, Applicazione& app) {
    // app is held by reference, so it must outlive the account that keeps this opener.
    auto apri = [&app](const std::string& url) { return app.apri_url(url); };
    return std::make_shared<Account>(emittente_build(), cliente_build(), s.portachiavi_sistema, std::move(apri),
                                     s.runtime);
}

void avvia_ripristino_accesso(StatoApp& s, Applicazione& app, std::shared_ptr<Account> account) {
    // The account and app come in as parameters, not captures: parameters are kept in the
    // coroutine's frame, while captures would die with this lambda when the function returns.
    auto compito = [](std::shared_ptr<Account> account, Applicazione& app) -> boost::asio::awaitable<void> {
        try {
            co_await account->ripristina();
        } catch (const std::exception&) {
            // Whatever happened, the page hears the event and asks again.
        }
        try {
            app.emetti("account", nullptr);
        } catch (const std::exception&) {
        }
    };
    s.runtime.nuovo_filo().avvia(compito(std::move(account), app));
}

namespace {

EsitoComando<std::shared_ptr<Servizi>> servizi_con_account(StatoApp& s) {
    auto presi = prendi_servizi(s);
    // Services can be there without an account or sync; the commands dereference these pointers
    // unchecked, so that case ends here.
    if (presi && (!(*presi)->account || !(*presi)->sincro)) return nuovo_errore("archivio");
    return presi;
}

boost::asio::awaitable<Esito> account_stato(Contesto& ctx) {
    auto presi = servizi_con_account(ctx.s);
    if (!presi) co_return std::move(presi.errore());
    const auto& servizi = **presi;
    const auto utente = servizi.account->utente_corrente();
    auto stato = co_await servizi.sincro->stato_cassaforte();
    nlohmann::json errore = nullptr;
    // A sync failure does not fail the command: the page gets the error code with the state fuori,
    // and the user is still reported.
    if (!stato) errore = errore_da_sync(stato.errore()).codice;
    co_return nlohmann::json{{"errore", std::move(errore)},
                             {"stato", stato ? *stato : StatoCassaforte::fuori},
                             {"utente", utente ? json_utente(*utente) : nlohmann::json(nullptr)}};
}

boost::asio::awaitable<Esito> account_accedi(Contesto& ctx) {
    auto presi = servizi_con_account(ctx.s);
    if (!presi) co_return std::move(presi.errore());
    auto account = (*presi)->account;
    auto esito = co_await account->accedi();
    if (!esito) co_return errore_da_account(std::move(esito.errore()));
    co_return Esito();
}

boost::asio::awaitable<Esito> account_esci(Contesto& ctx) {
    auto presi = servizi_con_account(ctx.s);
    if (!presi) co_return std::move(presi.errore());
    const auto& servizi = **presi;
    // The vault side first, then the account.
    auto chiusa = co_await servizi.sincro->esci(servizi.account->uid_corrente());
    // If the vault side fails, the command stops here and account->esci is not called.
    if (!chiusa) co_return errore_da_sync(chiusa.errore());
    auto account = servizi.account;
    auto uscita = co_await account->esci();
    if (!uscita) co_return errore_da_account(std::move(uscita.errore()));
    co_return Esito();
}

}  // namespace

void registra_comandi_account(GestoreComandi& gestore) {
    gestore.registra("account_stato", CorpoAsincrono(account_stato));
    gestore.registra("account_accedi", CorpoAsincrono(account_accedi));
    gestore.registra("account_esci", CorpoAsincrono(account_esci));
}

}  // namespace tessivar::nucleo
