/*
 * Runs a child with its standard input and output on two pipes and exchanges lines with it. Output
 * gathers in letto_, from which leggi_riga cuts one line at a time. chiudi closes the input, the
 * child's cue to finish, and sets finito_ once it has reaped it; otherwise the destructor kills
 * and reaps the child.
 */
#include "prove/interattivo.hpp"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tessivar::prove {

Interattivo::Interattivo(std::vector<std::string> argomenti, std::map<std::string, std::string> ambiente) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    std::vector<char*> argv;
    // These pointers lead into the strings of argomenti, which must stay unchanged until execvp.
    for (auto& a : argomenti) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    if (pid_ == 0) {
        for (auto& [k, v] : ambiente) setenv(k.c_str(), v.c_str(), 1);
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        execvp(argv[0], argv.data());
        // _exit leaves out the exit handlers and buffered output that fork copied from the parent.
        _exit(127);
    }
    // The child's ends are closed here: if the parent kept out[1], its reads would never see end
    // of file.
    close(in[0]);
    close(out[1]);
    ingresso_ = in[1];
    uscita_ = out[0];
    // This holds for the whole process: writing to a child that has gone now returns an error,
    // which scrivi_riga throws, where the signal would end the test.
    signal(SIGPIPE, SIG_IGN);
}

Interattivo::~Interattivo() {
    if (ingresso_ >= 0) close(ingresso_);
    if (!finito_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (uscita_ >= 0) close(uscita_);
}

void Interattivo::scrivi_riga(const std::string& riga) {
    const std::string testo = riga + "\n";
    std::size_t fatto = 0;
    while (fatto < testo.size()) {
        ssize_t n = write(ingresso_, testo.data() + fatto, testo.size() - fatto);
        if (n <= 0) throw std::runtime_error("write to the child failed");
        fatto += static_cast<std::size_t>(n);
    }
}

std::optional<std::string> Interattivo::leggi_riga(std::chrono::milliseconds limite) {
    const auto fine = std::chrono::steady_clock::now() + limite;
    while (true) {
        // Buffered text comes first, as one read can bring several lines: after "a\nb\nc" two
        // calls give a and b without reading again, and c waits for its newline.
        if (auto a_capo = letto_.find('\n'); a_capo != std::string::npos) {
            std::string riga = letto_.substr(0, a_capo);
            letto_.erase(0, a_capo + 1);
            return riga;
        }
        const auto resto = std::chrono::duration_cast<std::chrono::milliseconds>(fine - std::chrono::steady_clock::now());
        if (resto.count() <= 0) return std::nullopt;
        pollfd p{uscita_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(resto.count())) <= 0) continue;
        char buf[65536];
        ssize_t n = read(uscita_, buf, sizeof buf);
        // At end of output, text without a final newline stays in letto_ and is not returned.
        if (n <= 0) return std::nullopt;
        letto_.append(buf, static_cast<std::size_t>(n));
    }
}

int Interattivo::chiudi(std::chrono::milliseconds limite) {
    if (ingresso_ >= 0) {
        close(ingresso_);
        ingresso_ = -1;
    }
    const auto fine = std::chrono::steady_clock::now() + limite;
    int stato = 0;
    while (std::chrono::steady_clock::now() < fine) {
        if (waitpid(pid_, &stato, WNOHANG) == pid_) {
            finito_ = true;
            return WIFEXITED(stato) ? WEXITSTATUS(stato) : 128 + WTERMSIG(stato);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

}  // namespace tessivar::prove
