/*
 * Exercises the walk over candidate hosts against real SSH servers on the loopback address. The
 * fixture starts one server, pins its key and offers apri, which runs apri_sui_candidati to
 * completion and collects the terminal output in uscita. The tests vary the host list, the pinned
 * keys and the requested size, and check which host ends the walk and with what error.
 */
#include "motori/runtime/runtime.hpp"
#include "nucleo/connessioni/apri_ssh.hpp"
#include "prove/attendi.hpp"
#include "prove/sshd.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace tessivar::nucleo {
namespace {

using prove::Sshd;

// In-memory known hosts that give the same keys for any host and port, so a test controls trust by
// editing note. Remembering a key reports success but stores nothing.
struct Pin : ssh::HostNoti {
    std::vector<ssh::ChiaveNota> note;
    std::vector<ssh::ChiaveNota> chiavi_note(const std::string&, std::uint16_t) override { return note; }
    ssh::EsitoPin ricorda_host(const std::string&, std::uint16_t, const std::string&, const std::string&) override {
        return runtime::Vuoto{};
    }
};

class ApriSsh : public ::testing::Test {
protected:
    runtime::Runtime rt{2};
    Sshd sshd;
    std::shared_ptr<Pin> pin = std::make_shared<Pin>();
    // Guards uscita, which the runtime's callbacks append to while the test thread reads it.
    std::mutex mutex;
    std::string uscita;

    void SetUp() override { pin->note.push_back({sshd.tipo_host(), sshd.impronta_host()}); }

    // Blocks the test thread until the walk ends. Each host gets the same user, password and pins,
    // so attempts differ just in address and port.
    EsitoComando<TerminaleSsh> apri(std::vector<HostCandidato> host, Richiesta richiesta = {}) {
        auto piano = [this, richiesta](const HostCandidato& h) -> EsitoComando<ssh::PianoConnessione> {
            ssh::PianoConnessione p;
            p.host = h.host;
            p.porta = h.porta;
            p.nome_utente = Sshd::utente();
            p.autenticazione = ssh::AutPassword{Segreto::da_testo(std::string(Sshd::password()))};
            p.host_noti = pin;
            p.colonne = richiesta.colonne;
            p.righe = richiesta.righe;
            return p;
        };
        auto sink = [this] {
            return ssh::UscitaCanale{[this](std::vector<std::uint8_t> b) {
                                         std::lock_guard l(mutex);
                                         uscita.append(b.begin(), b.end());
                                         return true;
                                     },
                                     {}};
        };
        // The lambda captures nothing and takes its arguments by value: they live in the coroutine
        // frame, whereas captures would die with the lambda object.
        auto corpo = [](std::vector<HostCandidato> h, PianoPerHost p, UscitaPerHost u)
            -> boost::asio::awaitable<std::optional<EsitoComando<TerminaleSsh>>> {
            co_return co_await apri_sui_candidati(std::move(h), std::move(p), std::move(u));
        };
        return std::move(*boost::asio::co_spawn(rt.executor(), corpo(std::move(host), piano, sink),
                                                boost::asio::use_future)
                              .get());
    }
};

// Refused connections on the first two ports must not end the walk; success proves that the third
// entry was reached.
TEST_F(ApriSsh, DueHostMortiPoiQuelloVivo) {
    const auto morta1 = prove::porta_libera(), morta2 = prove::porta_libera();
    auto esito = apri({{"127.0.0.1", morta1}, {"127.0.0.1", morta2}, {"127.0.0.1", sshd.porta()}});
    ASSERT_TRUE(esito) << to_json_valore(esito.errore()).dump();
}

TEST_F(ApriSsh, TuttiMortiDannoLErroreDellUltimo) {
    const auto morta1 = prove::porta_libera(), morta2 = prove::porta_libera();
    auto esito = apri({{"127.0.0.1", morta1}, {"127.0.0.1", morta2}});
    ASSERT_FALSE(esito);
    // The detail names morta2, so the error of the first host has been replaced by that of the
    // last one tried.
    EXPECT_EQ(to_json_valore(esito.errore()),
              nlohmann::json({{"codice", "connessione"},
                              {"dettaglio", "127.0.0.1:" + std::to_string(morta2) + ": Connection refused"}}));
}

// With no pinned keys both live servers are unknown. The walk passes the dead port and must stop
// at altro: had it gone on, the error would name the port of sshd instead.
TEST_F(ApriSsh, UnaChiaveSconosciutaFermaIlGiro) {
    pin->note.clear();
    Sshd altro;
    auto esito = apri({{"127.0.0.1", prove::porta_libera()}, {"127.0.0.1", altro.porta()}, {"127.0.0.1", sshd.porta()}});
    ASSERT_FALSE(esito);
    const auto& e = esito.errore();
    EXPECT_EQ(e.codice, "host_sconosciuto");
    EXPECT_EQ(e.host, "127.0.0.1:" + std::to_string(altro.porta()));
}

TEST_F(ApriSsh, DimensioniLimitateAQuelloCheUnoSchermoMostra) {
    // 65616 is 65536 + 80, so narrowing to 16 bits before limiting would give a plausible but
    // wrong 80. The next two lines check the lower bounds, 2 columns and 1 row, and the upper
    // bound of 500 rows.
    EXPECT_EQ(limita_dimensioni(65616, 40), (std::pair<std::uint16_t, std::uint16_t>{1000, 40}));
    EXPECT_EQ(limita_dimensioni(0, 0), (std::pair<std::uint16_t, std::uint16_t>{2, 1}));
    EXPECT_EQ(limita_dimensioni(80, 100000), (std::pair<std::uint16_t, std::uint16_t>{80, 500}));
    Richiesta r;
    // The fixture copies these values into the plan without calling limita_dimensioni, so the
    // limit has to be applied further down, on the way to the server.
    r.colonne = 70000;
    r.righe = 0;
    auto esito = apri({{"127.0.0.1", sshd.porta()}}, r);
    ASSERT_TRUE(esito);
    auto& t = *esito;
    // stty prints rows before columns, so 0 rows and 70000 columns should show as "1 1000". The
    // echoed command contains no such text and cannot satisfy the search by itself.
    const std::string comando = "stty size\n";
    auto scrivi = [](ssh::CanaleTerminale c, std::vector<std::uint8_t> b) -> boost::asio::awaitable<std::optional<bool>> {
        co_return co_await c.scrivi(std::move(b));
    };
    boost::asio::co_spawn(rt.executor(), scrivi(t.canale, {comando.begin(), comando.end()}), boost::asio::use_future).get();
    (void)prove::attendi_che([&] {
        std::lock_guard l(mutex);
        return uscita.find("1 1000") != std::string::npos;
    });
    std::lock_guard l(mutex);
    EXPECT_NE(uscita.find("1 1000"), std::string::npos) << uscita;
}

}  // namespace
}  // namespace tessivar::nucleo
