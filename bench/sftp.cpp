// One whole SFTP transfer through our engine (the transfer channel, the pipelined copy, the partial or temporary
// file and its rename), as the sftp_scarica and sftp_carica commands run it, for bench/sftp.sh to time beside
// OpenSSH's sftp and PuTTY's psftp. Usage:
//   sftp_trasferimento giu|su HOST PORT USER KEY-FILE REMOTE-PATH LOCAL-PATH
// Prints "secondi=S mib_s=M rss_mib=R" (R: the process's peak resident memory).
#include "bench/accesso.hpp"
#include "motori/ssh/sftp_trasferimenti.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

using namespace tessivar;
namespace asio = boost::asio;

asio::awaitable<std::optional<std::string>> trasferisci(char** a, asio::thread_pool& pool) {
    auto tentativo = bench::connetti_fidandosi({a[2], a[4], a[5], static_cast<std::uint16_t>(std::stoi(a[3]))});
    auto sessione = co_await std::move(tentativo);
    if (!sessione) co_return ssh::testo(sessione.errore());
    ssh::ControlloTrasferimento controllo{std::make_shared<std::atomic<bool>>(false), {}, &pool};
    std::optional<std::string> errore;
    if (std::string(a[1]) == "giu") {
        auto copia = ssh::scarica_file(*sessione, a[6], a[7], controllo);
        auto esito = co_await std::move(copia);
        if (!esito) errore = ssh::testo(esito.errore());
    } else {
        runtime::Descrittore file(open(a[7], O_RDONLY | O_CLOEXEC));
        struct stat info{};
        if (file.fd() < 0 || fstat(file.fd(), &info) != 0) co_return std::string("cannot read ") + a[7];
        auto copia =
            ssh::carica_file(*sessione, std::move(file), static_cast<std::uint64_t>(info.st_size), a[6], controllo);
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
