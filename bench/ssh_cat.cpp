// Draining `cat` of a large file through an SSH terminal channel, beside OpenSSH's `ssh host cat file > /dev/null`.
// bench/ssh_cat.sh starts the sshd and the file and passes them in TESSIVAR_BENCH_SSH as
// "host port user private-key-file remote-file size"; without it the benchmark has nothing to measure.
#include "bench/accesso.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <sstream>

namespace {

using namespace tessivar;
using bench::aspetta;

// One benchmark reads the file through a terminal channel of this program's SSH library, the other
// runs the ssh command, both with the parameters from the environment. In the first, callbacks
// count the bytes and signal the end while the benchmark's thread waits on a condition variable.
// The second lets the shell discard the output and relies on the stated size. Each iteration makes
// its own connection.
struct Parametri {
    bench::Accesso accesso;
    std::string file;
    std::uint64_t dimensione = 0;
};

// "host port user private-key-file remote-file size"
std::optional<Parametri> parametri() {
    const char* v = std::getenv("TESSIVAR_BENCH_SSH");
    if (!v) return std::nullopt;
    std::istringstream in(v);
    auto accesso = bench::leggi_accesso(in);
    Parametri p;
    in >> p.file >> p.dimensione;
    // A stream that has failed stays failed, so this one test covers the file and size as well as
    // any field before them. A path with a space would be split, and the size would then fail to
    // parse.
    if (!accesso || !in) return std::nullopt;
    p.accesso = std::move(*accesso);
    return p;
}

void BM_tessivar_cat(benchmark::State& stato) {
    auto p = parametri();
    if (!p) {
        stato.SkipWithError("TESSIVAR_BENCH_SSH not set: run bench/ssh_cat.sh");
        return;
    }
    runtime::Runtime rt(2);
    for (auto _ : stato) {
        auto sessione = aspetta(rt, bench::connetti_fidandosi(p->accesso));
        if (!sessione) {
            stato.SkipWithError(ssh::testo(sessione.errore()).c_str());
            return;
        }
        // The callbacks use these four by reference while this thread waits. They are declared
        // inside the loop and stay in scope until chiudi_connessione has returned.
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
        // Raw mode stops the terminal from turning each "\n" into "\r\n", which would change the
        // byte count, and -echo stops it from repeating input. The final exit ends the shell, so
        // that the channel finishes and the wait below can end.
        const std::string comando = "stty raw -echo; cat " + p->file + "; exit\n";
        // Login and the opening of the terminal are already done, so the time covers only the
        // command and its output.
        const auto inizio = std::chrono::steady_clock::now();
        aspetta(rt, canale->scrivi(std::vector<std::uint8_t>(comando.begin(), comando.end())));
        std::unique_lock l(mutex);
        // The predicate also covers an end that arrives before the wait starts; a notification
        // alone would be missed.
        cv.wait(l, [&] { return finito; });
        const std::chrono::duration<double> durata = std::chrono::steady_clock::now() - inizio;
        stato.SetIterationTime(durata.count());
        stato.counters["MB/s"] = static_cast<double>(ricevuti) / 1e6 / durata.count();
        std::fprintf(stderr, "tessivar: %.0f MB in %.2f s\n", static_cast<double>(ricevuti) / 1e6, durata.count());
        // The callbacks take this mutex, so holding it while closing could block one that the
        // close is waiting for.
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
    // The single quotes are for the local shell: without them it would treat the semicolon as the
    // end of the ssh command and run cat on this side.
    const std::string remoto = pty ? "'stty raw -echo; cat " + p->file + "'" : "cat " + p->file;
    const std::string comando = std::string(pty ? "ssh -tt" : "ssh") + " -q -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -i " +
                                p->accesso.chiave + " -p " + std::to_string(p->accesso.porta) + " " + p->accesso.utente + "@" + p->accesso.host +
                                " " + remoto + " > /dev/null";
    for (auto _ : stato) {
        const auto inizio = std::chrono::steady_clock::now();
        // std::system returns when ssh has ended, so this time includes starting the client and
        // logging in, which the benchmark above leaves out.
        if (std::system(comando.c_str()) != 0) {
            stato.SkipWithError("ssh failed");
            return;
        }
        const std::chrono::duration<double> durata = std::chrono::steady_clock::now() - inizio;
        stato.SetIterationTime(durata.count());
        // The output goes to /dev/null and is not counted here, so the rate uses the size given in
        // the environment: 1,000,000,000 bytes in 4 s are 250 MB/s.
        stato.counters["MB/s"] = static_cast<double>(p->dimensione) / 1e6 / durata.count();
    }
}
BENCHMARK_CAPTURE(BM_openssh_cat, exec, false)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_openssh_cat, pty, true)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
