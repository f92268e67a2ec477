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
#include <cerrno>
#include <cstring>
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

// The link's workers call this port while the test's own thread inspects it. The log and the
// incoming bytes are therefore touched only under `mutex`, and the three switches are atomic so a
// test can flip them in the middle of a call.
class PortaFinta final : public PortaSeriale {
public:
    struct Evento {
        std::string nome;
        Orologio::time_point quando;
    };
    EsitoIo<std::size_t> leggi(std::span<std::uint8_t> buffer) override {
        // Tested before the queue, so once unplugged the port no longer delivers bytes still
        // waiting in `in_arrivo`.
        if (scollegata) return ErroreIo{ErroreIo::Tipo::Scollegato, "dispositivo scollegato", 0};
        {
            std::lock_guard lock(mutex);
            if (!in_arrivo.empty()) {
                // Takes no more than the buffer holds; what is left stays at the front of the
                // queue for the next read.
                const auto n = std::min(buffer.size(), in_arrivo.size());
                std::copy_n(in_arrivo.begin(), n, buffer.begin());
                in_arrivo.erase(in_arrivo.begin(), in_arrivo.begin() + std::ptrdiff_t(n));
                return n;
            }
        }
        // Sleeps with the mutex released, so that an idle read costs the same bounded wait as on a
        // real port while tests and writes can still reach the log and the queue.
        std::this_thread::sleep_for(limite_porta);
        return std::size_t{0};
    }
    EsitoIo<std::size_t> scrivi(std::span<const std::uint8_t> byte) override {
        if (guasta) {
            std::this_thread::sleep_for(50ms);  // fails after the read has failed
            return ErroreIo{ErroreIo::Tipo::Altro, "guasto", EIO};
        }
        // A blocked write takes nothing and logs nothing, so a chunk shows up in `eventi` only
        // when the port accepts it, not when the link first tries it.
        if (bloccata) {
            std::this_thread::sleep_for(limite_porta);
            return std::size_t{0};
        }
        // Logs the size alone, which lets a test tell chunks apart by giving each its own length.
        // The whole span is always accepted here; partial writes are not simulated.
        registra("w" + std::to_string(byte.size()));
        return byte.size();
    }
    EsitoIo<runtime::Vuoto> imposta_dtr(bool v) override { return registra(v ? "dtr+" : "dtr-"); }
    EsitoIo<runtime::Vuoto> imposta_rts(bool v) override { return registra(v ? "rts+" : "rts-"); }
    EsitoIo<runtime::Vuoto> interruzione(bool v) override { return registra(v ? "break+" : "break-"); }

    // Stamps the event under the lock, so log order and time order agree. The returned `Vuoto`
    // becomes the success value of the line calls above.
    runtime::Vuoto registra(std::string nome) {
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
    // Gives the time of the first event with that name, or the clock's epoch when there is none. A
    // missing event then makes a lower bound such as "at least 450 ms after the start" fail
    // instead of passing unnoticed.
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
    // The reason as the link gives it, beside its text; kept before the end is counted.
    void fine(std::optional<ErroreSeriale> m) override {
        errore = m;
        finisci(m ? std::optional(m->messaggio()) : std::nullopt);
    }
    std::optional<ErroreSeriale> errore;
};

// Everything one test needs: a runtime, the fake port, the collector and a link started over them.
// Members are destroyed in reverse order, so the bench drops its hold on the link, the collector
// and the port before the runtime goes away.
struct Banco {
    runtime::Runtime rt{2};
    std::shared_ptr<PortaFinta> porta = std::make_shared<PortaFinta>();
    std::shared_ptr<Raccolta> raccolta = std::make_shared<Raccolta>();
    std::shared_ptr<CollegamentoSeriale> link;

    Banco() {
        auto avviato = avvia_seriale(porta, rt.nuovo_filo(), rt.pool_bloccante(), raccolta);
        link = std::move(avviato).valore();
    }
    // Starts the coroutine on the runtime and returns a future at once. Calling `get()` straight
    // away makes the call synchronous; keeping the future lets the test act while the request is
    // still pending.
    template <class A>
    auto avvia(A awaitable) {
        return asio::co_spawn(rt.executor(), std::move(awaitable), asio::use_future);
    }
    // Success means that the link took the bytes, not that the port wrote them: the tests below
    // get it while the port is blocked.
    EsitoSerialeVuoto scrivi(std::size_t n) { return avvia(link->invia_byte_seriale(std::vector<std::uint8_t>(n, 'x'))).get(); }
};

// Counts this process's threads named "seriale-lettura" through /proc. The name has 15 characters,
// the longest a Linux thread name can be, so a longer one could not be matched here. A thread that
// ends during the scan yields an empty name and is not counted.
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
    // Polls because the reader starts on its own thread and may not be running, or named, when the
    // bench is ready.
    EXPECT_TRUE(attendi([] { return lettori_vivi() == 1; }));
    EXPECT_TRUE(b.scrivi(0));
    EXPECT_TRUE(b.scrivi(10'000));
    // The empty write must leave no event, so 10,000 bytes give exactly three: 4096 + 4096 + 1808.
    EXPECT_TRUE(attendi([&] { return b.porta->nomi().size() == 3; }));
    EXPECT_EQ(b.porta->nomi(), (std::vector<std::string>{"w4096", "w4096", "w1808"}));
    {
        // The reader is already polling this queue, so it must be filled under the lock.
        std::lock_guard lock(b.porta->mutex);
        b.porta->in_arrivo = {'o', 'k'};
    }
    EXPECT_TRUE(attendi([&] {
        std::lock_guard lock(b.raccolta->mutex);
        return b.raccolta->ricevuti == std::vector<std::uint8_t>{'o', 'k'};
    }));
    EXPECT_TRUE(b.link->ridimensiona_seriale());
    b.avvia(b.link->chiudi_seriale()).get();
    EXPECT_TRUE(b.link->finito());
    EXPECT_TRUE(attendi([] { return lettori_vivi() == 0; }));  // the reader thread ends by itself
}

TEST(CollegamentoSeriale, ARequestWaitsForTheChunksQueuedBeforeIt) {
    Banco b;
    b.porta->bloccata = true;
    // Sizes 100, 101 and 102 differ so that the log below proves the order and not just the number
    // of writes.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(b.scrivi(100 + i));
    auto dtr = b.avvia(b.link->segnale_dtr(true));
    // Long enough for a request that did not wait to show up, yet well short of the 500 ms after
    // which a held request runs anyway.
    std::this_thread::sleep_for(150ms);  // held: nothing ran yet
    EXPECT_TRUE(b.porta->nomi().empty());
    b.porta->bloccata = false;
    EXPECT_TRUE(dtr.get());
    EXPECT_EQ(b.porta->nomi(), (std::vector<std::string>{"w100", "w101", "w102", "dtr+"}));
}

TEST(CollegamentoSeriale, AHeldRequestRunsAfter500msWithoutProgress) {
    Banco b;
    b.porta->bloccata = true;
    // Taken before the write is queued, so the measured delay can't come out shorter than the real
    // hold; the 450 ms floor leaves some slack under 500 ms, and the 2 s ceiling allows for a
    // loaded machine.
    const auto inizio = Orologio::now();
    EXPECT_TRUE(b.scrivi(64));
    auto rts = b.avvia(b.link->segnale_rts(false));
    EXPECT_TRUE(rts.get());
    EXPECT_GE(b.porta->quando("rts-") - inizio, 450ms);
    EXPECT_LT(b.porta->quando("rts-") - inizio, 2s);
    b.porta->bloccata = false;
    EXPECT_TRUE(attendi([&] { return b.porta->nomi().size() == 2; }));
    EXPECT_EQ(b.porta->nomi(), (std::vector<std::string>{"rts-", "w64"}));  // the chunk's writing resumed
}

TEST(CollegamentoSeriale, BreakIsHeldForItsDurationAndClearedEarlyOnClose) {
    Banco b;
    // The answer arrives only after the break has been cleared, so both events can be checked
    // without polling.
    EXPECT_TRUE(b.avvia(b.link->segnale_break(250ms)).get());
    EXPECT_EQ(b.porta->nomi(), (std::vector<std::string>{"break+", "break-"}));
    EXPECT_GE(b.porta->quando("break-") - b.porta->quando("break+"), 250ms);

    {
        std::lock_guard lock(b.porta->mutex);
        // Empties the log so that the second break is counted from zero and `quando` can't find
        // the events of the first.
        b.porta->eventi.clear();
    }
    auto lungo = b.avvia(b.link->segnale_break(4s));
    // Waits until the break is on before closing; otherwise the close could overtake it and
    // nothing would be cut short.
    EXPECT_TRUE(attendi([&] { return b.porta->nomi().size() == 1; }));
    const auto inizio = Orologio::now();
    b.avvia(b.link->chiudi_seriale()).get();
    // The break had 4 s to run, so finishing within 1 s shows that closing interrupted it.
    EXPECT_LT(Orologio::now() - inizio, 1s);
    EXPECT_TRUE(lungo.get());  // still answered: the clear's outcome
    EXPECT_EQ(b.porta->nomi(), (std::vector<std::string>{"break+", "break-"}));
    EXPECT_EQ(b.raccolta->quante_fini(), 1);
    EXPECT_EQ(b.raccolta->motivo, std::nullopt);
    EXPECT_TRUE(b.link->finito());
    // A default `ErroreSeriale` has kind `Chiusa`, which is what a stopped link answers to further
    // requests.
    EXPECT_EQ(b.avvia(b.link->segnale_dtr(true)).get(), EsitoSerialeVuoto(ErroreSeriale{}));
}

TEST(CollegamentoSeriale, BreakOutsideItsBounds) {
    Banco b;
    // Zero and anything past the upper bound are refused: 5001 ms already fails, while the 4 s
    // break of the test above is accepted.
    const std::pair<std::chrono::nanoseconds, const char*> casi[] = {{0ns, "0ns"}, {6s, "6s"}, {5001ms, "5.001s"}};
    for (const auto& [durata, testo] : casi) {
        auto e = b.avvia(b.link->segnale_break(durata)).get();
        ASSERT_FALSE(e);
        EXPECT_EQ(e.errore(), ErroreSeriale::di(ErroreSeriale::Tipo::DurataBreak, durata.count()));
        EXPECT_EQ(e.errore().messaggio(), std::string("configurazione seriale non valida: durata del break ") + testo +
                                      " fuori dai limiti");
    }
    // The refusal comes before the port is touched, so not even a "break+" is logged.
    EXPECT_TRUE(b.porta->nomi().empty());
}

// Both directions fail, but the read reports at once and the write only after 50 ms, so the reason
// comes from the read, and the second failure must not produce a second end.
TEST(CollegamentoSeriale, UnplugEndsOnceWithTheReadersText) {
    Banco b;
    b.porta->guasta = true;  // the write fails too: the reader's text wins
    b.porta->scollegata = true;
    (void)b.scrivi(10);
    EXPECT_TRUE(attendi([&] { return b.link->finito(); }));
    EXPECT_EQ(b.raccolta->quante_fini(), 1);
    EXPECT_EQ(b.raccolta->motivo, "porta persa: dispositivo scollegato");
    EXPECT_EQ(b.raccolta->errore, ErroreSeriale::di(ErroreSeriale::Tipo::Scollegato));
    EXPECT_EQ(b.scrivi(1), EsitoSerialeVuoto(ErroreSeriale{}));
    EXPECT_EQ(b.link->ridimensiona_seriale(), EsitoSerialeVuoto(ErroreSeriale{}));
}

// Here reads keep returning 0 bytes, so the write is the only source of the end, and its errno and
// text must reach the session unchanged.
TEST(CollegamentoSeriale, AFailedWriteEndsTheSessionWithItsText) {
    Banco b;
    b.porta->guasta = true;
    (void)b.scrivi(10);
    EXPECT_TRUE(attendi([&] { return b.link->finito(); }));
    EXPECT_EQ(b.raccolta->motivo, "porta persa: guasto");
    EXPECT_EQ(b.raccolta->errore, ErroreSeriale::di_sistema(ErroreSeriale::Tipo::Persa, EIO, "guasto"));
}

// Each refusal carries its kind and values, and the core's text of it is built from them alone.
TEST(ErroreSeriale, KindsValuesAndTheCoresText) {
    // The two speeds sit one step outside the accepted range of 50 to 12,000,000, which pins both
    // limits.
    ImpostazioniSeriale lenta;
    lenta.velocita = 49;
    ImpostazioniSeriale veloce;
    veloce.velocita = 12'000'001;
    ImpostazioniSeriale cinque_e_due;
    // `dati` holds the data bits minus five, so 0 means 5 data bits, which can't be combined with
    // two stop bits.
    cinque_e_due.dati = 0;
    cinque_e_due.stop = true;
    const std::pair<ImpostazioniSeriale, ErroreSeriale> rifiuti[] = {
        {lenta, ErroreSeriale::di(ErroreSeriale::Tipo::Velocita, 49)},
        {veloce, ErroreSeriale::di(ErroreSeriale::Tipo::Velocita, 12'000'001)},
        {cinque_e_due, ErroreSeriale::di(ErroreSeriale::Tipo::DatiStop)},
    };
    for (const auto& [impostazioni, atteso] : rifiuti) EXPECT_EQ(verifica_impostazioni(impostazioni), EsitoSerialeVuoto(atteso));

    const auto assente = std::filesystem::temp_directory_path() / "tessivar-porta-assente";
    const auto aperta = apri_porta(assente.string(), ImpostazioniSeriale{});
    ASSERT_FALSE(aperta.ha_valore());
    // The comparison covers every field, so the kind, the errno, the system's text and the path
    // must all match.
    EXPECT_EQ(aperta.errore(), ErroreSeriale::di_sistema(ErroreSeriale::Tipo::Apertura, ENOENT, std::strerror(ENOENT),
                                                         assente.string()));

    using T = ErroreSeriale::Tipo;
    // `Apertura` appears twice because its text depends on the path: with one it reads "path:
    // reason", without one it is the system's text alone.
    const std::pair<ErroreSeriale, std::string> testi[] = {
        {ErroreSeriale::di(T::Velocita, 49),
         "configurazione seriale non valida: velocità 49 fuori da 50\u201312000000"},
        {ErroreSeriale::di(T::DatiStop),
         "configurazione seriale non valida: 5 bit di dati con 2 bit di stop non è supportato"},
        {ErroreSeriale::di(T::DurataBreak, 1'500'000'000),
         "configurazione seriale non valida: durata del break 1.5s fuori dai limiti"},
        {aperta.errore(), assente.string() + ": " + std::strerror(ENOENT)},
        {ErroreSeriale::di_sistema(T::Apertura, EAGAIN, "Resource temporarily unavailable"),
         "Resource temporarily unavailable"},
        {ErroreSeriale::di_sistema(T::Linea, ENOTTY, "Inappropriate ioctl for device"),
         "Inappropriate ioctl for device"},
        {ErroreSeriale::di_sistema(T::Persa, EIO, "Input/output error"), "porta persa: Input/output error"},
        {ErroreSeriale::di(T::Scollegato), "porta persa: dispositivo scollegato"},
        {ErroreSeriale{}, "sessione chiusa"},
    };
    for (const auto& [errore, testo] : testi) EXPECT_EQ(errore.messaggio(), testo);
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
