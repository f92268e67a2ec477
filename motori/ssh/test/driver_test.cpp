// The driver thread's own lifetime: its last handle may be released by an operation it is running; and its read
// buffer, whose pages go back once the connection has gone quiet.
#include "motori/ssh/driver.hpp"
#include "motori/ssh/canale_sessione.hpp"
#include "motori/ssh/test/aiuti.hpp"
#include "motori/ssh/test/pagine.hpp"
#include "prove/attendi.hpp"
#include "prove/sshd.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tessivar::ssh::interno {
namespace {

using namespace std::chrono_literals;

// Holds the only handle of its driver and answers once allowed: the handle is then released on the driver thread.
class UltimaMano final : public Operazione {
public:
    UltimaMano(std::shared_ptr<Driver> d, std::atomic<bool>& via, std::atomic<int>& finite)
        : d_(std::move(d)), via_(via), finite_(finite) {}
    ~UltimaMano() override { ++finite_; }
    bool avanza(Albero&, Istante) override { return via_.load(); }
    std::optional<Istante> scadenza() const override { return std::chrono::steady_clock::now() + 1ms; }

private:
    std::shared_ptr<Driver> d_;
    std::atomic<bool>& via_;
    std::atomic<int>& finite_;
};

TEST(Driver, UltimoRiferimentoRilasciatoSulSuoThread) {
    for (int giro = 0; giro < 20; ++giro) {
        std::atomic<bool> via = false;
        std::atomic<int> finite = 0;
        auto d = Driver::avvia();
        d->accoda(std::make_unique<UltimaMano>(d, via, finite));
        d.reset();
        via = true;
        prove::attendi_che([&] { return finite != 0; });
        ASSERT_EQ(finite, 1);
        std::this_thread::sleep_for(5ms);  // the thread goes on alone and ends (a sanitizer sees any freed read)
    }
}

// A channel read in the driver's pass (as SFTP's is) writes its bursts into the tree's read buffer; once the channel
// is quiet the driver gives those pages back on its own, with the connection still open. The reader pauses first,
// so that libssh holds a large run of output and the read after the pause takes it whole: the pages a burst leaves
// resident, whatever the pace of the machine.
TEST(Driver, LePagineDelBufferTornanoDopoLaQuiete) {
    constexpr std::size_t trattenuti = 1 << 20;
    runtime::Runtime rt{2};
    auto store = std::make_shared<prova::HostNotiMemoria>();
    prove::Sshd sshd;
    auto sessione = prova::aspetta(rt, connetti(prova::piano_password(sshd, sshd.porta(), store)));
    ASSERT_TRUE(sessione) << testo(sessione.errore());
    const auto& driver = sessione->driver();
    prova::RilascioOsservato rilascio(rt, driver, [](Albero& a) { return &a.buffer; }, trattenuti / 2);
    ASSERT_TRUE(prove::attendi_che([&] { return rilascio.in_posto(); }));
    // The burst, then a quiet with the channel open: the command waits for its input, which never comes.
    constexpr std::uint64_t totale = 8ull << 20;
    const std::string comando = "head -c " + std::to_string(totale) + " /dev/zero; cat";
    prova::Raccolta r;
    r.conserva = false;
    r.pausa_oltre = 1;
    std::vector<RichiestaCanale> richieste{
        [comando](ssh_channel c) { return ssh_channel_request_exec(c, comando.c_str()); }};
    auto id = prova::aspetta(rt, apri_canale_sessione(driver, sessione->numero_salti(), std::move(richieste), r.uscita()));
    ASSERT_TRUE(id) << testo(id.errore());
    ASSERT_TRUE(r.attendi([&] { return r.in_pausa; }));
    auto tenuti = [id = *id](Albero& a, bool) -> std::optional<bool> {
        auto* c = a.canale(id);
        if (!c || !c->canale) return false;
        if (ssh_channel_poll(c->canale, 0) < static_cast<int>(trattenuti)) return std::nullopt;
        c->sospeso = false;
        return true;
    };
    ASSERT_TRUE(prova::aspetta(rt, driver->esegui<bool>(std::move(tenuti))));
    ASSERT_TRUE(r.attendi([&] { return r.byte >= totale; })) << r.byte;
    EXPECT_TRUE(rilascio.rilasciati()) << (rilascio.visto_pieno() ? "the pages stayed" : "the burst filled too little");
    prova::aspetta(rt, chiudi_connessione(*sessione));
}

}  // namespace
}  // namespace tessivar::ssh::interno
