// Draining `cat` of a large file through an SSH terminal channel, beside OpenSSH's `ssh host cat file > /dev/null`.
// bench/ssh_cat.sh starts the sshd and the file and passes them in TESSIVAR_BENCH_SSH as
// "host port user private-key-file remote-file size"; without it the benchmark has nothing to measure.
#include "motori/runtime/runtime.hpp"
#include "motori/ssh/connessione.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace {

using namespace tessivar;

struct Parametri {
    std::string host, utente, chiave, file;
    std::uint16_t porta = 22;
    std::uint64_t dimensione = 0;
};

std::optional<Parametri> parametri() {
    const char* v = std::getenv("TESSIVAR_BENCH_SSH");
    if (!v) return std::nullopt;
    Parametri p;
    std::istringstream in(v);
    in >> p.host >> p.porta >> p.utente >> p.chiave >> p.file >> p.dimensione;
    if (!in) return std::nullopt;
    return p;
}

// Trusts the first key it is asked about: the benchmark's own sshd on loopback.
struct FidatiTutti : ssh::HostNoti {
    std::vector<ssh::ChiaveNota> chiavi_note(const std::string&, std::uint16_t) override { return {}; }
    std::optional<std::string> ricorda_host(const std::string&, std::uint16_t, const std::string&,
                                            const std::string&) override {
        return std::nullopt;
    }
};

template <class T>
T aspetta(runtime::Runtime& rt, boost::asio::awaitable<T> a) {
    auto avvolta = [](boost::asio::awaitable<T> a) -> boost::asio::awaitable<std::optional<T>> {
        co_return co_await std::move(a);
    };
    return std::move(*boost::asio::co_spawn(rt.executor(), avvolta(std::move(a)), boost::asio::use_future).get());
}

void aspetta(runtime::Runtime& rt, boost::asio::awaitable<void> a) {
    boost::asio::co_spawn(rt.executor(), std::move(a), boost::asio::use_future).get();
}

ssh::PianoConnessione piano(const Parametri& p, std::optional<std::string> accettata) {
    std::ifstream f(p.chiave);
    std::stringstream testo;
    testo << f.rdbuf();
    ssh::PianoConnessione piano;
    piano.host = p.host;
    piano.porta = p.porta;
    piano.nome_utente = p.utente;
    piano.autenticazione = ssh::AutChiavePem{Segreto::da_testo(testo.str()), std::nullopt};
    piano.accettata = std::move(accettata);
    piano.host_noti = std::make_shared<FidatiTutti>();
    return piano;
}

void BM_tessivar_cat(benchmark::State& stato) {
    auto p = parametri();
    if (!p) {
        stato.SkipWithError("TESSIVAR_BENCH_SSH not set: run bench/ssh_cat.sh");
        return;
    }
    runtime::Runtime rt(2);
    for (auto _ : stato) {
        auto prima = aspetta(rt, ssh::connetti(piano(*p, std::nullopt)));
        auto sessione = aspetta(rt, ssh::connetti(piano(*p, prima ? std::nullopt : std::optional(prima.errore().impronta))));
        if (!sessione) {
            stato.SkipWithError(ssh::testo(sessione.errore()).c_str());
            return;
        }
        std::mutex mutex;
        std::condition_variable cv;
        std::uint64_t ricevuti = 0;
        bool finito = false;
        ssh::UscitaCanale uscita{[&](std::vector<std::uint8_t> b) {
                                     std::lock_guard l(mutex);
                                     ricevuti += b.size();
                                     return true;
                                 },
                                 [&](std::optional<std::uint32_t>) {
                                     std::lock_guard l(mutex);
                                     finito = true;
                                     cv.notify_all();
                                 }};
        auto canale = aspetta(rt, sessione->apri_terminale(80, 24, std::move(uscita)));
        const std::string comando = "stty raw -echo; cat " + p->file + "; exit\n";
        const auto inizio = std::chrono::steady_clock::now();
        aspetta(rt, canale->scrivi(std::vector<std::uint8_t>(comando.begin(), comando.end())));
        std::unique_lock l(mutex);
        cv.wait(l, [&] { return finito; });
        const std::chrono::duration<double> durata = std::chrono::steady_clock::now() - inizio;
        stato.SetIterationTime(durata.count());
        stato.counters["MB/s"] = static_cast<double>(ricevuti) / 1e6 / durata.count();
        std::fprintf(stderr, "tessivar: %.0f MB in %.2f s\n", static_cast<double>(ricevuti) / 1e6, durata.count());
        l.unlock();
        aspetta(rt, ssh::chiudi_connessione(*sessione));
    }
    stato.counters["goal MB/s"] = 200;
}
BENCHMARK(BM_tessivar_cat)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// `pty` true: the same through a pseudo-terminal (ssh -tt), as our terminal channel always runs.
void BM_openssh_cat(benchmark::State& stato, bool pty) {
    auto p = parametri();
    if (!p) {
        stato.SkipWithError("TESSIVAR_BENCH_SSH not set: run bench/ssh_cat.sh");
        return;
    }
    const std::string remoto = pty ? "'stty raw -echo; cat " + p->file + "'" : "cat " + p->file;
    const std::string comando = std::string(pty ? "ssh -tt" : "ssh") + " -q -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -i " +
                                p->chiave + " -p " + std::to_string(p->porta) + " " + p->utente + "@" + p->host +
                                " " + remoto + " > /dev/null";
    for (auto _ : stato) {
        const auto inizio = std::chrono::steady_clock::now();
        if (std::system(comando.c_str()) != 0) {
            stato.SkipWithError("ssh failed");
            return;
        }
        const std::chrono::duration<double> durata = std::chrono::steady_clock::now() - inizio;
        stato.SetIterationTime(durata.count());
        stato.counters["MB/s"] = static_cast<double>(p->dimensione) / 1e6 / durata.count();
    }
}
BENCHMARK_CAPTURE(BM_openssh_cat, exec, false)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_openssh_cat, pty, true)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
