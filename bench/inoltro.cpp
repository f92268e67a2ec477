// Port forwards: 1 GiB through our local forward beside OpenSSH's `ssh -N -L` to the same sshd, read by the same
// loop here; then 100 connections at once through our SOCKS listener. bench/inoltro.sh starts the sshd and passes
// it in TESSIVAR_BENCH_INOLTRO as "host port user private-key-file"; without it there is nothing to measure. The
// far ends (a source of zeros, a small HTTP-like answer) run in this process on loopback.
#include "bench/accesso.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

// A forward is opened through the sshd, and a Sorgente in this process serves as its far end, so
// bytes travel from here through sshd and back. Both local forward benchmarks pick a free port,
// set up the forward once and then call drena in each iteration, which connects, reads to the end
// and reports time and CPU. The SOCKS benchmark replaces the single reader with many client
// threads that each carry out the proxy handshake. Times are measured by hand and given to the
// library, so login and setup are not counted.
extern char** environ;

namespace {

using namespace tessivar;
using bench::aspetta;

constexpr std::uint64_t un_gib = 1ull << 30;
constexpr int connessioni_socks = 100;
constexpr std::size_t risposta_socks_byte = 256 * 1024;  // what each SOCKS connection reads back

// "host port user private-key-file"
std::optional<bench::Accesso> parametri() {
    const char* v = std::getenv("TESSIVAR_BENCH_INOLTRO");
    if (!v) return std::nullopt;
    std::istringstream in(v);
    return bench::leggi_accesso(in);
}

// The port in the address is left at zero, which makes the kernel choose a free one; getsockname
// then reads the choice back into `porta`. The caller owns the returned descriptor.
int ascolto_libero(std::uint16_t& porta) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    // The backlog of 256 leaves room for the 100 SOCKS connections to arrive together before the
    // accepting thread gets to them.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 256) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
        std::abort();
    porta = ntohs(a.sin_port);
    return fd;
}

// The listener is closed at once, so that the forward about to start can bind the port itself.
std::uint16_t porta_libera() {
    std::uint16_t porta = 0;
    close(ascolto_libero(porta));
    return porta;
}

int connetti_a(std::uint16_t porta) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(porta);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Tries up to 200 times with 25 ms between attempts, about 5 seconds of waiting in all. The
// connection that succeeds is closed without reading anything.
bool attendi_porta(std::uint16_t porta) {
    for (int i = 0; i < 200; ++i) {
        const int fd = connetti_a(porta);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

std::uint64_t leggi_tutto(int fd) {
    // One buffer per thread: the SOCKS clients read at the same time without sharing it, and
    // repeated drains on one thread do not allocate again.
    static thread_local std::vector<char> b(256 * 1024);
    std::uint64_t totale = 0;
    for (;;) {
        const ssize_t n = recv(fd, b.data(), b.size(), 0);
        // An error ends the count just as an orderly close does, so callers compare the total with
        // the size they expect.
        if (n <= 0) return totale;
        totale += static_cast<std::uint64_t>(n);
    }
}

// The far end: each connection gets `dimensione` zero bytes, after reading a request first when `richiesta`.
class Sorgente {
public:
    // The socket is listening and the port known before the thread starts, so porta() is valid as
    // soon as the object exists, and early connections wait in the backlog.
    Sorgente(std::uint64_t dimensione, bool richiesta) : dimensione_(dimensione), richiesta_(richiesta) {
        fd_ = ascolto_libero(porta_);
        thread_ = std::thread([this] { ciclo(); });
    }
    // The flag is set first so that the loop can end, and the descriptor is closed after the join
    // because the loop still polls it until then.
    ~Sorgente() {
        fermo_ = true;
        thread_.join();
        close(fd_);
    }
    std::uint16_t porta() const { return porta_; }

private:
    void ciclo() {
        while (!fermo_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms timeout lets the loop look at fermo_ again even when nobody connects,
            // which bounds how long the destructor waits.
            if (poll(&p, 1, 50) <= 0) continue;
            const int c = accept(fd_, nullptr, nullptr);
            // A thread per connection keeps a slow reader from holding up the others.
            if (c >= 0) std::thread([this, c] { servi(c); }).detach();
        }
    }
    void servi(int c) const {
        char b[512];
        if (richiesta_ && recv(c, b, sizeof b, 0) <= 0) {
            close(c);
            return;
        }
        std::vector<char> zeri(256 * 1024, 0);
        for (std::uint64_t mandati = 0; mandati < dimensione_;) {
            // The last piece is cut to what remains, so the total is exact; 1 GiB divides into
            // 4,096 full pieces of 256 KiB, though send may accept less than offered.
            const auto quanti = std::min<std::uint64_t>(zeri.size(), dimensione_ - mandati);
            // MSG_NOSIGNAL turns a reader that has gone away into an error return; otherwise
            // SIGPIPE would end the whole benchmark process.
            const ssize_t n = send(c, zeri.data(), quanti, MSG_NOSIGNAL);
            if (n <= 0) break;
            mandati += static_cast<std::uint64_t>(n);
        }
        close(c);
    }
    std::uint64_t dimensione_;
    bool richiesta_;
    std::uint16_t porta_ = 0;
    int fd_ = -1;
    std::atomic<bool> fermo_{false};
    std::thread thread_;
};

// CPU seconds (user and system) a process has used so far, from /proc.
double cpu_di(const std::string& pid) {
    std::ifstream f("/proc/" + pid + "/stat");
    std::string testo((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The second field is the program name in parentheses and may itself hold spaces or
    // parentheses. Starting two characters after the last ')' lands on field 3, which is why the
    // count below starts at 3.
    std::istringstream campi(testo.substr(testo.rfind(')') + 2));
    std::string campo;
    double utente = 0, sistema = 0;
    for (int i = 3; i <= 15 && campi >> campo; ++i) {
        if (i == 14) utente = std::stod(campo);
        if (i == 15) sistema = std::stod(campo);
    }
    // Fields 14 and 15 are in clock ticks: at 100 ticks per second, 250 and 50 make 3.0 seconds.
    return (utente + sistema) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One timed drain of the source through the forward on `porta`, with the CPU time it cost this process and the
// forwarding process `altro` (OpenSSH's client), if any: a figure that a busy machine disturbs less than the time.
void drena(benchmark::State& stato, std::uint16_t porta, const char* chi, pid_t altro = -1) {
    auto cpu = [&] { return cpu_di("self") + (altro > 0 ? cpu_di(std::to_string(altro)) : 0.0); };
    const double cpu_prima = cpu();
    const auto inizio = std::chrono::steady_clock::now();
    const int fd = connetti_a(porta);
    const auto ricevuti = fd >= 0 ? leggi_tutto(fd) : 0;
    if (fd >= 0) close(fd);
    const std::chrono::duration<double> durata = std::chrono::steady_clock::now() - inizio;
    if (ricevuti != un_gib) stato.SkipWithError("the forward did not carry the whole GiB");
    stato.SetIterationTime(durata.count());
    const double cpu_usata = cpu() - cpu_prima;
    // Counters are overwritten by each iteration, so the report shows the last drain; the line on
    // stderr gives every one.
    stato.counters["MB/s"] = static_cast<double>(ricevuti) / 1e6 / durata.count();
    stato.counters["CPU s"] = cpu_usata;
    std::fprintf(stderr, "%s: %.0f MB in %.2f s, %.2f s of CPU\n", chi, static_cast<double>(ricevuti) / 1e6,
                 durata.count(), cpu_usata);
}

void BM_tessivar_inoltro_locale(benchmark::State& stato) {
    auto p = parametri();
    if (!p) {
        stato.SkipWithError("TESSIVAR_BENCH_INOLTRO not set: run bench/inoltro.sh");
        return;
    }
    runtime::Runtime rt(2);
    Sorgente sorgente(un_gib, false);
    const auto locale = porta_libera();
    auto sessione = aspetta(rt, bench::connetti_fidandosi(*p, {{"127.0.0.1", locale, sorgente.porta(), ssh::TipoInoltro::Locale}}));
    if (!sessione) {
        stato.SkipWithError(ssh::testo(sessione.errore()).c_str());
        return;
    }
    for (auto _ : stato) drena(stato, locale, "tessivar");
    stato.counters["goal"] = 1.0;  // times OpenSSH's figure below
    aspetta(rt, ssh::chiudi_connessione(*sessione));
}
BENCHMARK(BM_tessivar_inoltro_locale)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_openssh_inoltro_locale(benchmark::State& stato) {
    auto p = parametri();
    if (!p) {
        stato.SkipWithError("TESSIVAR_BENCH_INOLTRO not set: run bench/inoltro.sh");
        return;
    }
    Sorgente sorgente(un_gib, false);
    const auto locale = porta_libera();
    const std::string inoltro = std::to_string(locale) + ":127.0.0.1:" + std::to_string(sorgente.porta());
    const std::string porta = std::to_string(p->porta);
    const std::string dove = p->utente + "@" + p->host;
    // BatchMode keeps ssh from stopping at a prompt, and ExitOnForwardFailure makes it exit when
    // it cannot set up the forward instead of staying connected without one.
    std::vector<std::string> argomenti = {"ssh", "-N", "-q", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                                          "-o", "UserKnownHostsFile=/dev/null", "-o", "ExitOnForwardFailure=yes",
                                          "-i", p->chiave, "-p", porta, "-L", inoltro, dove};
    // The pointers refer into the strings of `argomenti`, which must stay unchanged until the
    // spawn; the list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : argomenti) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // A successful spawn only means that the process exists. The port opens after ssh has logged
    // in, so the drains must wait for it.
    if (posix_spawnp(&pid, "ssh", nullptr, nullptr, argv.data(), environ) != 0 || !attendi_porta(locale)) {
        stato.SkipWithError("ssh -L did not start");
        if (pid > 0) kill(pid, SIGTERM);
        return;
    }
    for (auto _ : stato) drena(stato, locale, "openssh", pid);
    kill(pid, SIGTERM);
    // Reaps the child, which would otherwise stay a zombie while the benchmarks after it run.
    waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_openssh_inoltro_locale)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// One SOCKS5 CONNECT to 127.0.0.1:destinazione, then the whole answer; true when it all came.
bool una_via_socks(std::uint16_t socks, std::uint16_t destinazione) {
    const int fd = connetti_a(socks);
    if (fd < 0) return false;
    // Greeting, CONNECT request and payload go out in one send without waiting for the replies.
    // The greeting is 5, 1, 0 (one method, no authentication); the request follows with address
    // type 1 (IPv4) and the port high byte first, so 8080 becomes 31, 144. The final "GET\n" is
    // the request that the Sorgente waits for.
    const unsigned char richiesta[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1,
                                       static_cast<unsigned char>(destinazione >> 8),
                                       static_cast<unsigned char>(destinazione & 0xFF), 'G', 'E', 'T', '\n'};
    // Two bytes answer the greeting and ten the CONNECT. Index 1 is the chosen method and index 3
    // the CONNECT status, and both must be zero. Reading exactly 12 bytes leaves the payload for
    // leggi_tutto to count.
    unsigned char risposta[12];
    bool ok = send(fd, richiesta, sizeof richiesta, MSG_NOSIGNAL) == sizeof richiesta &&
              recv(fd, risposta, sizeof risposta, MSG_WAITALL) == sizeof risposta && risposta[1] == 0 &&
              risposta[3] == 0;
    ok = ok && leggi_tutto(fd) == risposta_socks_byte;
    close(fd);
    return ok;
}

void BM_tessivar_socks_100(benchmark::State& stato) {
    auto p = parametri();
    if (!p) {
        stato.SkipWithError("TESSIVAR_BENCH_INOLTRO not set: run bench/inoltro.sh");
        return;
    }
    runtime::Runtime rt(2);
    Sorgente sorgente(risposta_socks_byte, true);
    const auto socks = porta_libera();
    // The target port stays 0 because with a dynamic forward each client names its destination in
    // its own CONNECT.
    auto sessione = aspetta(rt, bench::connetti_fidandosi(*p, {{"", socks, 0, ssh::TipoInoltro::Dinamico}}));
    if (!sessione) {
        stato.SkipWithError(ssh::testo(sessione.errore()).c_str());
        return;
    }
    for (auto _ : stato) {
        std::atomic<int> completate{0};
        const auto inizio = std::chrono::steady_clock::now();
        std::vector<std::thread> client;
        for (int i = 0; i < connessioni_socks; ++i)
            client.emplace_back([&] { completate += una_via_socks(socks, sorgente.porta()) ? 1 : 0; });
        // The clock is read after all the joins, so the time is that of the slowest connection,
        // including the start of the threads.
        for (auto& t : client) t.join();
        const std::chrono::duration<double> durata = std::chrono::steady_clock::now() - inizio;
        stato.SetIterationTime(durata.count());
        stato.counters["completate"] = completate.load();
        stato.counters["goal"] = connessioni_socks;
        std::fprintf(stderr, "tessivar socks: %d of %d in %.2f s\n", completate.load(), connessioni_socks,
                     durata.count());
    }
    aspetta(rt, ssh::chiudi_connessione(*sessione));
}
BENCHMARK(BM_tessivar_socks_100)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
