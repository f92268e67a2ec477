/*
 * Holds what tests need to run real programs: a temporary folder, loopback ports and child
 * processes. Processo starts a long-lived child in its own process group and ends that group when
 * destroyed, while esegui runs one command, feeds its input and collects its output. attendi_porta
 * bridges the gap between starting a server and being able to connect to it.
 */
#include "prove/processo.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tessivar::prove {

CartellaTemporanea::CartellaTemporanea() {
    std::string modello = (std::filesystem::temp_directory_path() / "tessivar-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so modello then holds the real folder name.
    if (!mkdtemp(modello.data())) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    percorso_ = modello;
}

CartellaTemporanea::~CartellaTemporanea() {
    std::error_code ec;
    // The overload with an error code reports a failed removal there, so the destructor does not
    // throw.
    std::filesystem::remove_all(percorso_, ec);
}

// Binding to port 0 makes the kernel choose a free port, which getsockname reads back. The socket
// is closed before returning, so another process can take the port before the caller uses it.
unsigned short porta_libera() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) != 0)
        throw std::runtime_error("porta_libera: " + std::string(std::strerror(errno)));
    close(s);
    return ntohs(a.sin_port);
}

// Unlike porta_libera, it keeps the socket open, so the port stays taken; the caller must close
// the descriptor.
AscoltoLocale ascolta_in_locale(int coda) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, coda) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) != 0)
        throw std::runtime_error("ascolta_in_locale: " + std::string(std::strerror(errno)));
    return {s, ntohs(a.sin_port)};
}

// Each attempt uses a new socket, and the peer sees the successful one as a connection that closes
// at once.
bool attendi_porta(unsigned short porta, std::chrono::milliseconds limite) {
    const auto fine = std::chrono::steady_clock::now() + limite;
    while (std::chrono::steady_clock::now() < fine) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(porta);
        const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(s);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

namespace {
// The result points into the strings of argomenti and ends with the null that execvp requires, so
// the vector must outlive it unchanged.
std::vector<char*> argv_di(std::vector<std::string>& argomenti) {
    std::vector<char*> argv;
    for (auto& a : argomenti) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}
}  // namespace

Processo::Processo(std::vector<std::string> argomenti, std::map<std::string, std::string> ambiente,
                   const std::filesystem::path& uscita) {
    auto argv = argv_di(argomenti);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    if (pid_ == 0) {
        // Parent and child both set the group, so it exists whichever runs first: before execvp
        // here, and before the constructor returns there.
        setpgid(0, 0);
        for (auto& [k, v] : ambiente) setenv(k.c_str(), v.c_str(), 1);
        // Appending keeps the output of earlier processes given the same file.
        int fd = open(uscita.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        int nulla = open("/dev/null", O_RDONLY);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        if (nulla >= 0) dup2(nulla, 0);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    setpgid(pid_, pid_);
}

int Processo::attendi(std::chrono::milliseconds limite) {
    const auto fine = std::chrono::steady_clock::now() + limite;
    int stato = 0;
    while (true) {
        pid_t r = waitpid(pid_, &stato, WNOHANG);
        if (r == pid_) {
            finito_ = true;
            // A death by signal becomes 128 plus its number, so SIGKILL (9) gives 137.
            return WIFEXITED(stato) ? WEXITSTATUS(stato) : 128 + WTERMSIG(stato);
        }
        // Checked after waitpid, so even a limit of zero notices a child that has already ended.
        if (std::chrono::steady_clock::now() >= fine) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Processo::~Processo() {
    // Once attendi has reaped the child its number may belong to another process, so nothing is
    // signalled.
    if (pid_ <= 0 || finito_) return;
    // A negative number addresses the whole group, which includes the helpers the child started
    // unless they left it.
    kill(-pid_, SIGTERM);
    if (attendi(std::chrono::milliseconds(2000)) == -1) {
        kill(-pid_, SIGKILL);
        attendi();  // SIGKILL always ends it: reaped, however slow the machine
    }
}

std::string esegui(const std::vector<std::string>& argomenti, const std::string& ingresso) {
    int in[2], out[2];
    // Close-on-exec, so that a daemon the command starts does not hold the output open (dup2 clears the flag).
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // execvp takes pointers to mutable characters, so the const arguments are copied first.
    auto copia = argomenti;
    auto argv = argv_di(copia);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[1]);
        close(out[0]);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    // Input is written on its own thread while this one reads. With both on one thread, a command
    // that fills its output pipe before taking all its input would block, and so would the write.
    std::thread scrittore([&] {
        std::size_t fatto = 0;
        while (fatto < ingresso.size()) {
            ssize_t n = write(in[1], ingresso.data() + fatto, ingresso.size() - fatto);
            if (n <= 0) break;
            fatto += static_cast<std::size_t>(n);
        }
        // Closing gives the command its end of input; one that reads until then would otherwise
        // never exit.
        close(in[1]);
    });
    std::string risultato;
    char buf[65536];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) risultato.append(buf, static_cast<std::size_t>(n));
    // Reading ends when the last holder of the write end closes it; only then are the writer
    // joined and the child reaped.
    close(out[0]);
    scrittore.join();
    int stato = 0;
    waitpid(pid, &stato, 0);
    // The message carries the raw wait status, so an exit code of 1 appears as 256.
    if (!WIFEXITED(stato) || WEXITSTATUS(stato) != 0)
        throw std::runtime_error("command failed: " + argomenti.front() + " (" + std::to_string(stato) + ")");
    return risultato;
}

}  // namespace tessivar::prove
