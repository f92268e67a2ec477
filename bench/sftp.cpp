// One whole SFTP transfer through our engine (the transfer channel, the pipelined copy, the partial or temporary
// file and its rename), as the sftp_scarica and sftp_carica commands run it, for bench/sftp.sh to time beside
// OpenSSH's sftp and PuTTY's psftp. Usage:
//   sftp_trasferimento giu|su HOST PORT USER KEY-FILE REMOTE-PATH LOCAL-PATH
// Prints "secondi=S mib_s=M rss_mib=R" (R: the process's peak resident memory).
#include "motori/runtime/runtime.hpp"
#include "motori/ssh/sftp_trasferimenti.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

using namespace tessivar;
namespace asio = boost::asio;

// Trusts the key of the benchmark's own sshd on loopback.
struct FidatiTutti : ssh::HostNoti {
    std::vector<ssh::ChiaveNota> chiavi_note(const std::string&, std::uint16_t) override { return {}; }
    std::optional<std::string> ricorda_host(const std::string&, std::uint16_t, const std::string&,
                                            const std::string&) override {
        return std::nullopt;
    }
};

ssh::PianoConnessione piano(char** a, std::optional<std::string> accettata) {
    std::ifstream f(a[5]);
    std::stringstream testo;
    testo << f.rdbuf();
    ssh::PianoConnessione p;
    p.host = a[2];
    p.porta = static_cast<std::uint16_t>(std::stoi(a[3]));
    p.nome_utente = a[4];
    p.autenticazione = ssh::AutChiavePem{Segreto::da_testo(testo.str()), std::nullopt};
    p.accettata = std::move(accettata);
    p.host_noti = std::make_shared<FidatiTutti>();
    return p;
}

asio::awaitable<std::optional<std::string>> trasferisci(char** a, asio::thread_pool& pool) {
    // The first attempt learns the host key, the second accepts it.
    auto tentativo = ssh::connetti(piano(a, std::nullopt));
    auto sessione = co_await std::move(tentativo);
    if (!sessione) {
        auto di_nuovo = ssh::connetti(piano(a, sessione.errore().impronta));
        sessione = co_await std::move(di_nuovo);
    }
    if (!sessione) co_return ssh::testo(sessione.errore());
    ssh::ControlloTrasferimento controllo{std::make_shared<std::atomic<bool>>(false), {}, &pool};
    std::optional<std::string> errore;
    if (std::string(a[1]) == "giu") {
        auto copia = ssh::scarica_file(*sessione, a[6], a[7], controllo);
        auto esito = co_await std::move(copia);
        if (!esito) errore = ssh::testo(esito.errore());
    } else {
        const int fd = open(a[7], O_RDONLY | O_CLOEXEC);
        struct stat info{};
        if (fd < 0 || fstat(fd, &info) != 0) co_return std::string("cannot read ") + a[7];
        auto copia = ssh::carica_file(*sessione, fd, static_cast<std::uint64_t>(info.st_size), a[6], controllo);
        auto esito = co_await std::move(copia);
        if (!esito) errore = ssh::testo(esito.errore());
    }
    auto chiusura = ssh::chiudi_connessione(*sessione);
    co_await std::move(chiusura);
    co_return errore;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: sftp_trasferimento giu|su HOST PORT USER KEY REMOTE LOCAL\n");
        return 2;
    }
    runtime::Runtime rt(2);
    const auto inizio = std::chrono::steady_clock::now();
    auto errore = asio::co_spawn(rt.executor(), trasferisci(argv, rt.pool_bloccante()), asio::use_future).get();
    const std::chrono::duration<double> durata = std::chrono::steady_clock::now() - inizio;
    if (errore) {
        std::fprintf(stderr, "%s\n", errore->c_str());
        return 1;
    }
    struct stat info{};
    stat(argv[7], &info);
    rusage uso{};
    getrusage(RUSAGE_SELF, &uso);
    std::printf("secondi=%.2f mib_s=%.1f rss_mib=%.1f\n", durata.count(),
                static_cast<double>(info.st_size) / 1048576.0 / durata.count(), static_cast<double>(uso.ru_maxrss) / 1024.0);
    return 0;
}
