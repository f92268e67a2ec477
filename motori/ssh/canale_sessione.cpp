#include "motori/ssh/canale_sessione.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tessivar::ssh::interno {

namespace asio = boost::asio;

namespace {
constexpr std::uint32_t finestra_iniziale = 2'097'152;
}  // namespace

// libssh 0.10 opens every channel with a fixed window of 64,000 bytes. A read that asks for the whole window makes
// libssh send the window adjust that brings it to `finestra_iniziale`; it is made only while nothing waits on the
// channel. Bytes can still come in during the read itself (a forwarded server's greeting). libssh copies as much as
// it then holds, up to the count asked for, and it keeps what a server sends past the window: the read goes into
// room for the whole count, not into a buffer of a size the server is only expected to keep to.
std::vector<std::uint8_t> allarga_finestra(ssh_channel c) {
    if (ssh_channel_poll(c, 0) != 0 || ssh_channel_poll(c, 1) != 0) return {};
    // Left unwritten: the system gives the pages only to the bytes that come.
    const auto spazio = std::make_unique_for_overwrite<std::uint8_t[]>(finestra_iniziale);
    const int n = ssh_channel_read_timeout(c, spazio.get(), finestra_iniziale, 0, 0);
    if (n <= 0) return {};
    return std::vector<std::uint8_t>(spazio.get(), spazio.get() + n);
}

namespace {

struct ApriCanale {
    std::size_t indice;
    std::vector<RichiestaCanale> richieste;
    UscitaCanale uscita;
    std::size_t buffer_minimo;
    std::size_t fatte = 0;
    bool aperto = false;
    std::unique_ptr<CanaleTerm> nuovo;

    std::optional<Esito<std::uint64_t>> fallito(SessioneLib& s) {
        std::string motivo = ssh_get_error(s.sessione);
        nuovo.reset();
        s.occupata = false;
        return Esito<std::uint64_t>(ErroreSsh::connessione(motivo.empty() ? "canale SSH rifiutato" : motivo));
    }

    std::optional<Esito<std::uint64_t>> operator()(Albero& a, bool) {
        if (indice >= a.sessioni.size()) return Esito<std::uint64_t>(ErroreSsh::connessione("session closed"));
        auto& s = *a.sessioni[indice];
        if (!ssh_is_connected(s.sessione)) return fallito(s);
        s.occupata = true;
        if (!nuovo && !(nuovo = CanaleTerm::crea(s))) return fallito(s);
        while (!aperto || fatte < richieste.size()) {
            const int r = aperto ? richieste[fatte](nuovo->canale) : ssh_channel_open_session(nuovo->canale);
            if (r == SSH_AGAIN) return std::nullopt;
            if (r != SSH_OK) return fallito(s);
            if (aperto)
                ++fatte;
            else
                (void)allarga_finestra(nuovo->canale);  // no output before the first request
            aperto = true;
        }
        a.buffer.allarga(buffer_minimo);
        nuovo->id = a.prossimo_canale++;
        nuovo->sessione = &s;
        nuovo->uscita = std::move(uscita);
        const auto id = nuovo->id;
        a.canali.push_back(std::move(nuovo));
        s.occupata = false;
        return Esito<std::uint64_t>(id);
    }
};

}  // namespace

asio::awaitable<Esito<std::uint64_t>> apri_canale_sessione(std::shared_ptr<Driver> driver, std::size_t indice,
                                                           std::vector<RichiestaCanale> richieste, UscitaCanale uscita,
                                                           std::size_t buffer_minimo) {
    ApriCanale apri{indice, std::move(richieste), std::move(uscita), buffer_minimo, 0, false, nullptr};
    auto id = co_await driver->esegui<Esito<std::uint64_t>>(std::move(apri));
    co_return id;
}

}  // namespace tessivar::ssh::interno
