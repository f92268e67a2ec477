#pragma once
// A child process spoken to by lines on its standard input and output (the headless driver tessivar-prova).
#include "prove/attendi.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tessivar::prove {

class Interattivo {
public:
    Interattivo(std::vector<std::string> argomenti, std::map<std::string, std::string> ambiente = {});
    ~Interattivo();
    Interattivo(const Interattivo&) = delete;
    Interattivo& operator=(const Interattivo&) = delete;

    void scrivi_riga(const std::string& riga);
    // The next line of output, or nothing when none came within `limite` (by default only a guard against a hang:
    // a line ends the wait as soon as it comes) or the output ended.
    std::optional<std::string> leggi_riga(std::chrono::milliseconds limite = guardia_attesa);
    // Closes the input and waits for the exit status (-1 when it did not end within `limite`).
    int chiudi(std::chrono::milliseconds limite = std::chrono::seconds(10));
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int ingresso_ = -1;
    int uscita_ = -1;
    std::string letto_;
    bool finito_ = false;
};

}  // namespace tessivar::prove
