#pragma once
// An owned file descriptor (a socket, a serial line, a local file), closed when its owner lets go.
#include <unistd.h>

#include <utility>

namespace tessivar::runtime {

class Descrittore {
public:
    Descrittore() = default;
    explicit Descrittore(int fd) : fd_(fd) {}
    Descrittore(Descrittore&& altro) noexcept : fd_(std::exchange(altro.fd_, -1)) {}
    Descrittore& operator=(Descrittore&& altro) noexcept {
        if (this != &altro) {
            chiudi();
            fd_ = std::exchange(altro.fd_, -1);
        }
        return *this;
    }
    Descrittore(const Descrittore&) = delete;
    Descrittore& operator=(const Descrittore&) = delete;
    ~Descrittore() { chiudi(); }

    int fd() const { return fd_; }
    int rilascia() { return std::exchange(fd_, -1); }

private:
    // Nothing to do about a failed close of a descriptor we are leaving.
    void chiudi() {
        if (fd_ >= 0) ::close(fd_);
    }

    int fd_ = -1;
};

}  // namespace tessivar::runtime
