#pragma once
// Helpers for tests that start real peers on loopback: a temporary folder removed at the end, a free TCP port,
// a child process ended with its whole process group, and a wait for a port to accept connections.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tessivar::prove {

class CartellaTemporanea {
public:
    CartellaTemporanea();
    ~CartellaTemporanea();
    CartellaTemporanea(const CartellaTemporanea&) = delete;
    CartellaTemporanea& operator=(const CartellaTemporanea&) = delete;
    const std::filesystem::path& percorso() const { return percorso_; }
    std::filesystem::path operator/(const std::string& nome) const { return percorso_ / nome; }

private:
    std::filesystem::path percorso_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned short porta_libera();

// A socket listening on a free port of 127.0.0.1 with a queue of `coda`, for the peers a test plays itself: the
// socket (close-on-exec) and its port. Throws when the system refuses.
struct AscoltoLocale {
    int fd;
    unsigned short porta;
};
AscoltoLocale ascolta_in_locale(int coda = 1);

// True once 127.0.0.1:porta accepts a connection, false after `limite` (by default a guard against a hang: a peer
// starting on a loaded machine may take seconds).
bool attendi_porta(unsigned short porta, std::chrono::milliseconds limite = std::chrono::seconds(60));

class Processo {
public:
    // Starts `argomenti[0]` (looked up in PATH) in a process group of its own; `ambiente` adds to the environment.
    explicit Processo(std::vector<std::string> argomenti, std::map<std::string, std::string> ambiente = {},
                      const std::filesystem::path& uscita = "/dev/null");
    ~Processo();  // SIGTERM to the group, then SIGKILL after a moment
    Processo(const Processo&) = delete;
    Processo& operator=(const Processo&) = delete;
    pid_t pid() const { return pid_; }
    // Waits for the exit and answers its status (-1 when it did not end within `limite`).
    int attendi(std::chrono::milliseconds limite = std::chrono::seconds(60));

private:
    pid_t pid_ = -1;
    bool finito_ = false;
};

// Runs a command to completion and answers its standard output; throws when it exits non-zero.
std::string esegui(const std::vector<std::string>& argomenti, const std::string& ingresso = {});

}  // namespace tessivar::prove
