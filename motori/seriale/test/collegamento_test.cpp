// The serial link's workers against a fake port. A pseudo-terminal refuses DTR and RTS and cannot hold back
// writes the way flow control does, so the line requests, the held-request rule and the write chunks are checked
// here on a port object of the test that records every call; the byte path over a real pseudo-terminal pair is
// tested with the session commands.
#include "motori/runtime/runtime.hpp"
#include "motori/seriale/collegamento.hpp"
#include "prove/uscita_raccolta.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace tessivar::seriale {
namespace {

using prove::attendi;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Orologio = std::chrono::steady_clock;

class PortaFinta final : public PortaSeriale {
public:
    struct Evento {
        std::string nome;
        Orologio::time_point quando;
    };
    EsitoIo<std::size_t> leggi(std::span<std::uint8_t> buffer) override {
        if (scollegata) return ErroreIo{ErroreIo::Tipo::Scollegato, "dispositivo scollegato"};
        {
            std::lock_guard lock(mutex);
            if (!in_arrivo.empty()) {
                const auto n = std::min(buffer.size(), in_arrivo.size());
                std::copy_n(in_arrivo.begin(), n, buffer.begin());
                in_arrivo.erase(in_arrivo.begin(), in_arrivo.begin() + std::ptrdiff_t(n));
                return n;
            }
        }
        std::this_thread::sleep_for(limite_porta);
        return std::size_t{0};
    }
    EsitoIo<std::size_t> scrivi(std::span<const std::uint8_t> byte) override {
        if (guasta) {
            std::this_thread::sleep_for(50ms);  // fails after the read has failed
            return ErroreIo{ErroreIo::Tipo::Altro, "guasto"};
        }
        if (bloccata) {
            std::this_thread::sleep_for(limite_porta);
            return std::size_t{0};
        }
        registra("w" + std::to_string(byte.size()));
        return byte.size();
    }
    EsitoIo<Nulla> imposta_dtr(bool v) override { return registra(v ? "dtr+" : "dtr-"); }
    EsitoIo<Nulla> imposta_rts(bool v) override { return registra(v ? "rts+" : "rts-"); }
    EsitoIo<Nulla> interruzione(bool v) override { return registra(v ? "break+" : "break-"); }

    Nulla registra(std::string nome) {
        std::lock_guard lock(mutex);
        eventi.push_back({std::move(nome), Orologio::now()});
        return {};
    }
    std::vector<std::string> nomi() {
        std::lock_guard lock(mutex);
        std::vector<std::string> n;
        for (const auto& e : eventi) n.push_back(e.nome);
        return n;
    }
    Orologio::time_point quando(const std::string& nome) {
        std::lock_guard lock(mutex);
        for (const auto& e : eventi)
            if (e.nome == nome) return e.quando;
        return {};
    }

    std::mutex mutex;
    std::vector<Evento> eventi;
    std::deque<std::uint8_t> in_arrivo;
    std::atomic<bool> bloccata{false};
    std::atomic<bool> scollegata{false};
    std::atomic<bool> guasta{false};
};

class Raccolta final : public UscitaSeriale, public prove::RaccoltaUscita {
public:
    bool dati(std::vector<std::uint8_t> byte) override {
        ricevi(byte);
        return true;
    }
    void fine(std::optional<std::string> m) override { finisci(std::move(m)); }
};

struct Banco {
    runtime::Runtime rt{2};
    std::shared_ptr<PortaFinta> porta = std::make_shared<PortaFinta>();
    std::shared_ptr<Raccolta> raccolta = std::make_shared<Raccolta>();
    std::shared_ptr<CollegamentoSeriale> link;

    Banco() {
        auto avviato = avvia_seriale(porta, rt.nuovo_filo(), rt.pool_bloccante(), raccolta);
        link = std::get<std::shared_ptr<CollegamentoSeriale>>(std::move(avviato));
    }
    template <class A>
    auto avvia(A awaitable) {
        return asio::co_spawn(rt.executor(), std::move(awaitable), asio::use_future);
    }
    std::optional<ErroreSeriale> scrivi(std::size_t n) { return avvia(link->invia_byte_seriale(std::vector<std::uint8_t>(n, 'x'))).get(); }
};

int lettori_vivi() {
    int n = 0;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(t.path() / "comm");
        std::string nome;
        std::getline(comm, nome);
        n += nome == "seriale-lettura";
    }
    return n;
}

TEST(CollegamentoSeriale, ChunksOf4096InOrderAndReadBytesReachTheSession) {
    Banco b;
    EXPECT_TRUE(attendi([] { return lettori_vivi() == 1; }));
    EXPECT_FALSE(b.scrivi(0));
    EXPECT_FALSE(b.scrivi(10'000));
    EXPECT_TRUE(attendi([&] { return b.porta->nomi().size() == 3; }));
    EXPECT_EQ(b.porta->nomi(), (std::vector<std::string>{"w4096", "w4096", "w1808"}));
    {
        std::lock_guard lock(b.porta->mutex);
        b.porta->in_arrivo = {'o', 'k'};
    }
    EXPECT_TRUE(attendi([&] {
        std::lock_guard lock(b.raccolta->mutex);
        return b.raccolta->ricevuti == std::vector<std::uint8_t>{'o', 'k'};
    }));
    EXPECT_FALSE(b.link->ridimensiona_seriale());
    b.avvia(b.link->chiudi_seriale()).get();
    EXPECT_TRUE(b.link->finito());
    EXPECT_TRUE(attendi([] { return lettori_vivi() == 0; }));  // the reader thread ends by itself
}

TEST(CollegamentoSeriale, ARequestWaitsForTheChunksQueuedBeforeIt) {
    Banco b;
    b.porta->bloccata = true;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(b.scrivi(100 + i));
    auto dtr = b.avvia(b.link->segnale_dtr(true));
    std::this_thread::sleep_for(150ms);  // held: nothing ran yet
    EXPECT_TRUE(b.porta->nomi().empty());
    b.porta->bloccata = false;
    EXPECT_FALSE(dtr.get());
    EXPECT_EQ(b.porta->nomi(), (std::vector<std::string>{"w100", "w101", "w102", "dtr+"}));
}

TEST(CollegamentoSeriale, AHeldRequestRunsAfter500msWithoutProgress) {
    Banco b;
    b.porta->bloccata = true;
    const auto inizio = Orologio::now();
    EXPECT_FALSE(b.scrivi(64));
    auto rts = b.avvia(b.link->segnale_rts(false));
    EXPECT_FALSE(rts.get());
    EXPECT_GE(b.porta->quando("rts-") - inizio, 450ms);
    EXPECT_LT(b.porta->quando("rts-") - inizio, 2s);
    b.porta->bloccata = false;
    EXPECT_TRUE(attendi([&] { return b.porta->nomi().size() == 2; }));
    EXPECT_EQ(b.porta->nomi(), (std::vector<std::string>{"rts-", "w64"}));  // the chunk's writing resumed
}

TEST(CollegamentoSeriale, BreakIsHeldForItsDurationAndClearedEarlyOnClose) {
    Banco b;
    EXPECT_FALSE(b.avvia(b.link->segnale_break(250ms)).get());
    EXPECT_EQ(b.porta->nomi(), (std::vector<std::string>{"break+", "break-"}));
    EXPECT_GE(b.porta->quando("break-") - b.porta->quando("break+"), 250ms);

    {
        std::lock_guard lock(b.porta->mutex);
        b.porta->eventi.clear();
    }
    auto lungo = b.avvia(b.link->segnale_break(4s));
    EXPECT_TRUE(attendi([&] { return b.porta->nomi().size() == 1; }));
    const auto inizio = Orologio::now();
    b.avvia(b.link->chiudi_seriale()).get();
    EXPECT_LT(Orologio::now() - inizio, 1s);
    EXPECT_FALSE(lungo.get());  // still answered: the clear's outcome
    EXPECT_EQ(b.porta->nomi(), (std::vector<std::string>{"break+", "break-"}));
    EXPECT_EQ(b.raccolta->quante_fini(), 1);
    EXPECT_EQ(b.raccolta->motivo, std::nullopt);
    EXPECT_TRUE(b.link->finito());
    EXPECT_EQ(b.avvia(b.link->segnale_dtr(true)).get(), (ErroreSeriale{ErroreSeriale::Tipo::Chiusa, {}}));
}

TEST(CollegamentoSeriale, BreakOutsideItsBounds) {
    Banco b;
    const std::pair<std::chrono::nanoseconds, const char*> casi[] = {{0ns, "0ns"}, {6s, "6s"}, {5001ms, "5.001s"}};
    for (const auto& [durata, testo] : casi) {
        auto e = b.avvia(b.link->segnale_break(durata)).get();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->messaggio(), std::string("configurazione seriale non valida: durata del break ") + testo +
                                      " fuori dai limiti");
    }
    EXPECT_TRUE(b.porta->nomi().empty());
}

TEST(CollegamentoSeriale, UnplugEndsOnceWithTheReadersText) {
    Banco b;
    b.porta->guasta = true;  // the write fails too: the reader's text wins
    b.porta->scollegata = true;
    (void)b.scrivi(10);
    EXPECT_TRUE(attendi([&] { return b.link->finito(); }));
    EXPECT_EQ(b.raccolta->quante_fini(), 1);
    EXPECT_EQ(b.raccolta->motivo, "porta persa: dispositivo scollegato");
    EXPECT_EQ(b.scrivi(1), (ErroreSeriale{ErroreSeriale::Tipo::Chiusa, {}}));
    EXPECT_EQ(b.link->ridimensiona_seriale(), (ErroreSeriale{ErroreSeriale::Tipo::Chiusa, {}}));
}

TEST(CollegamentoSeriale, AFailedWriteEndsTheSessionWithItsText) {
    Banco b;
    b.porta->guasta = true;
    (void)b.scrivi(10);
    EXPECT_TRUE(attendi([&] { return b.link->finito(); }));
    EXPECT_EQ(b.raccolta->motivo, "porta persa: guasto");
}

TEST(DurataBreve, Table) {
    const std::pair<std::chrono::nanoseconds, const char*> casi[] = {
        {6s, "6s"}, {1500ms, "1.5s"}, {250ms, "250ms"}, {0ns, "0ns"}, {1us, "1\u00b5s"}, {1250ns, "1.25\u00b5s"},
        {999ns, "999ns"}, {5001ms, "5.001s"}, {1000001ns, "1.000001ms"},
    };
    for (const auto& [d, t] : casi) EXPECT_EQ(durata_breve(d), t);
}

}  // namespace
}  // namespace tessivar::seriale
