#pragma once
// Peers of the Telnet and serial tests: busybox telnetd on loopback running a shell, a pair of pseudo-terminals
// joined by socat (a serial line without hardware), and a loopback port that takes no connection at all.
#include "prove/processo.hpp"

#include <filesystem>
#include <memory>
#include <vector>

namespace tessivar::prove {

class Telnetd {
public:
    Telnetd();
    unsigned short porta() const { return porta_; }

private:
    unsigned short porta_;
    std::unique_ptr<Processo> processo_;
};

// Two linked pseudo-terminals: what is written to one is read from the other. Ending it is an unplug.
class CoppiaPty {
public:
    explicit CoppiaPty(const std::filesystem::path& cartella);
    const std::filesystem::path& a() const { return a_; }
    const std::filesystem::path& b() const { return b_; }
    void stacca() { processo_.reset(); }

private:
    std::filesystem::path a_, b_;
    std::unique_ptr<Processo> processo_;
};

// A listening socket on 127.0.0.1 whose accept queue is full: a further connect gets no answer.
class PortaMuta {
public:
    PortaMuta();
    ~PortaMuta();
    PortaMuta(const PortaMuta&) = delete;
    PortaMuta& operator=(const PortaMuta&) = delete;
    unsigned short porta() const { return porta_; }

private:
    int ascolto_ = -1;
    std::vector<int> riempitivi_;
    unsigned short porta_ = 0;
};

}  // namespace tessivar::prove
