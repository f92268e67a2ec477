#include "motori/ssh/sftp_canale.hpp"

#include <optional>
#include <utility>

namespace tessivar::ssh::interno {

namespace asio = boost::asio;

namespace {

// libssh widens a channel's receive window to the size of the read it is asked for: a tree that carries SFTP reads
// with room for every READ reply in flight (32 of at most 256 KiB), so the window never holds the pipeline back.
// Such a tree carries no terminal (an SFTP handle has a connection of its own).
constexpr std::size_t buffer_sftp = 16 << 20;

struct ApriSottosistema {
    std::size_t indice;
    std::string nome;
    UscitaCanale uscita;
    bool aperto = false;
    ssh_channel canale = nullptr;

    std::optional<Esito<std::uint64_t>> fallito(SessioneLib& s) {
        std::string motivo = ssh_get_error(s.sessione);
        if (canale) ssh_channel_free(std::exchange(canale, nullptr));
        s.occupata = false;
        return Esito<std::uint64_t>(ErroreSsh::connessione(motivo.empty() ? "canale SSH rifiutato" : motivo));
    }

    std::optional<Esito<std::uint64_t>> operator()(Albero& a, bool) {
        if (indice >= a.sessioni.size()) return Esito<std::uint64_t>(ErroreSsh::connessione("session closed"));
        auto& s = *a.sessioni[indice];
        if (!ssh_is_connected(s.sessione)) return fallito(s);
        s.occupata = true;
        if (!canale && !(canale = ssh_channel_new(s.sessione))) return fallito(s);
        const int r = aperto ? ssh_channel_request_subsystem(canale, nome.c_str()) : ssh_channel_open_session(canale);
        if (r == SSH_AGAIN) return std::nullopt;
        if (r != SSH_OK) return fallito(s);
        if (!aperto) {
            aperto = true;
            return (*this)(a, false);
        }
        if (a.buffer.size() < buffer_sftp) a.buffer.resize(buffer_sftp);
        auto c = std::make_unique<CanaleTerm>();
        c->id = a.prossimo_canale++;
        c->sessione = &s;
        c->canale = std::exchange(canale, nullptr);
        c->uscita = std::move(uscita);
        const auto id = c->id;
        a.canali.push_back(std::move(c));
        s.occupata = false;
        return Esito<std::uint64_t>(id);
    }
};

struct Accoda final : Operazione {
    std::uint64_t id;
    std::vector<std::uint8_t> byte;
    std::function<void(bool)> fatto;
    Accoda(std::uint64_t i, std::vector<std::uint8_t> b, std::function<void(bool)> f)
        : id(i), byte(std::move(b)), fatto(std::move(f)) {}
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
        c->scritture.push_back({std::move(byte), 0, std::exchange(fatto, nullptr)});
        return true;
    }
};

struct Termina final : Operazione {
    std::uint64_t id;
    explicit Termina(std::uint64_t i) : id(i) {}
    bool avanza(Albero& a, Istante) override {
        auto* c = a.canale(id);
        if (!c || c->finito || !c->canale || ssh_channel_is_closed(c->canale)) return true;
        // Either may fail on a session already gone; the channel then ends with the session anyway.
        if (ssh_channel_send_eof(c->canale) != SSH_OK || ssh_channel_close(c->canale) != SSH_OK) c->termina(false);
        return true;
    }
};

}  // namespace

asio::awaitable<Esito<std::uint64_t>> apri_canale_sottosistema(std::shared_ptr<Driver> driver, std::size_t indice,
                                                               std::string nome, UscitaCanale uscita) {
    ApriSottosistema apri{indice, std::move(nome), std::move(uscita)};
    auto id = co_await driver->esegui<Esito<std::uint64_t>>(std::move(apri));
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
                   std::function<void(bool)> fatto) {
    driver->accoda(std::make_unique<Accoda>(id, std::move(byte), std::move(fatto)));
}

void termina_canale(const std::shared_ptr<Driver>& driver, std::uint64_t id) {
    driver->accoda(std::make_unique<Termina>(id));
}

}  // namespace tessivar::ssh::interno
