#include "motori/ssh/sftp_canale.hpp"

#include "motori/ssh/canale_sessione.hpp"

#include <optional>
#include <utility>

namespace tessivar::ssh::interno {

namespace asio = boost::asio;

namespace {

// libssh widens a channel's receive window to the size of the read it is asked for: a tree that carries SFTP reads
// with room for every READ reply in flight (32 of at most 256 KiB), so the window never holds the pipeline back.
// Such a tree carries no terminal (an SFTP handle has a connection of its own).
constexpr std::size_t buffer_sftp = 16 << 20;

struct Accoda final : Operazione {
    std::uint64_t id;
    std::vector<std::uint8_t> byte;
    std::function<void(bool)> fatto;
    Restituzione restituisci;
    Accoda(std::uint64_t i, std::vector<std::uint8_t> b, std::function<void(bool)> f, Restituzione r)
        : id(i), byte(std::move(b)), fatto(std::move(f)), restituisci(std::move(r)) {}
    Accoda(const Accoda&) = delete;
    Accoda& operator=(const Accoda&) = delete;
    ~Accoda() override {
        if (fatto) fatto(false);  // a driver stopped before it ran this
    }
    bool avanza(Albero& a, Istante) override {
        auto* c = a.canale(id);
        if (!c || c->finito) {
            std::exchange(fatto, nullptr)(false);
            return true;
        }
        c->scritture.push_back({std::move(byte), 0, std::exchange(fatto, nullptr), std::move(restituisci)});
        return true;
    }
};

struct Termina final : Operazione {
    std::uint64_t id;
    explicit Termina(std::uint64_t i) : id(i) {}
    bool avanza(Albero& a, Istante) override {
        auto* c = a.canale(id);
        if (!c || c->finito || !c->canale || ssh_channel_is_closed(c->canale)) return true;
        // The requests queued before the end go out first. Against a server that stopped reading they wait with
        // the channel, which ends with the connection.
        if (!c->scritture.empty()) return false;
        // Either may fail on a session already gone; the channel then ends with the session anyway.
        if (ssh_channel_send_eof(c->canale) != SSH_OK || ssh_channel_close(c->canale) != SSH_OK) c->termina(false);
        return true;
    }
};

}  // namespace

asio::awaitable<Esito<std::uint64_t>> apri_canale_sottosistema(std::shared_ptr<Driver> driver, std::size_t indice,
                                                               std::string nome, UscitaCanale uscita) {
    // libssh always asks for the server's answer; the request counts as made once it is sent (libssh then answers
    // SSH_AGAIN, the answer being due). A refusal shows as a failing SFTP start, and a server that never answers is
    // left behind by the version exchange's time-out instead of holding the channel's opening for ever. The pending
    // answer is the channel's last request: nothing else asks on it.
    std::vector<RichiestaCanale> richieste{[nome = std::move(nome)](ssh_channel c) {
        const int r = ssh_channel_request_subsystem(c, nome.c_str());
        return r == SSH_AGAIN ? SSH_OK : r;
    }};
    uscita.errore_standard = false;
    auto apertura = apri_canale_sessione(std::move(driver), indice, std::move(richieste), std::move(uscita), buffer_sftp);
    auto id = co_await std::move(apertura);
    co_return id;
}

asio::awaitable<bool> scrivi_canale(std::shared_ptr<Driver> driver, std::uint64_t id, std::vector<std::uint8_t> byte) {
    auto stato = std::make_shared<std::optional<bool>>();
    auto passo = [id, byte = std::move(byte), stato, accodata = false](Albero& a, bool) mutable -> std::optional<bool> {
        if (!accodata) {
            accodata = true;
            auto* c = a.canale(id);
            if (!c || c->finito) return false;
            c->scritture.push_back({std::move(byte), 0, [stato](bool ok) { *stato = ok; }});
        }
        return *stato;
    };
    const bool fatto = co_await driver->esegui<bool>(std::move(passo));
    co_return fatto;
}

void accoda_canale(const std::shared_ptr<Driver>& driver, std::uint64_t id, std::vector<std::uint8_t> byte,
                   std::function<void(bool)> fatto, Restituzione restituisci) {
    driver->accoda(std::make_unique<Accoda>(id, std::move(byte), std::move(fatto), std::move(restituisci)));
}

void termina_canale(const std::shared_ptr<Driver>& driver, std::uint64_t id) {
    driver->accoda(std::make_unique<Termina>(id));
}

}  // namespace tessivar::ssh::interno
