/*
 * Builds the answer to the start-up call. Both closing steps are awaited one after the other
 * before anything is read from the state, so the answer describes what holds after the clean-up.
 */
#include "nucleo/lib/avvio.hpp"

#include "nucleo/lib/comandi.hpp"

namespace tessivar::nucleo {

namespace {

boost::asio::awaitable<void> chiudi_sessioni(StatoApp& s) {
    // One at a time, with no lock held, so other commands keep working meanwhile.
    for (auto& sessione : s.registro_sessioni.svuota()) co_await chiudi_sessione(*sessione.trasporto);
}

boost::asio::awaitable<void> chiudi_parti(StatoApp& s) {
    for (auto& parte : s.parti.tutti()) co_await parte->chiudi_tutto();
}

bool benvenuto(StatoApp& s) {
    auto presi = prendi_servizi(s);
    if (!presi) return true;  // no welcome over the error screen
    // The lambda returns the flag by value, so no reference into the archive outlives con().
    return (*presi)->archivio->con([](const Archivio& a) { return a.contenuto.benvenuto; });
}

}  // namespace

boost::asio::awaitable<nlohmann::json> avvio(StatoApp& s) {
    co_await chiudi_sessioni(s);
    co_await chiudi_parti(s);
    // An absent error becomes an explicit null below, so the key is there in either case.
    const auto errore = s.errore_avvio.copia();
    co_return nlohmann::json{
        {"benvenuto", benvenuto(s)},
        {"errore", errore ? nlohmann::json(*errore) : nlohmann::json(nullptr)},
        {"lingua", nullptr},
        {"prove", false},
        {"sistema", piattaforma},
        {"versione", versione},
    };
}

void registra_comandi_avvio(GestoreComandi& gestore) {
    // Naming CorpoAsincrono selects the overload that fits the table's mode for this command; the
    // synchronous one would throw.
    gestore.registra("avvio", CorpoAsincrono([](Contesto& ctx) -> boost::asio::awaitable<Esito> {
        co_return Esito(co_await avvio(ctx.s));
    }));
}

}  // namespace tessivar::nucleo
