#pragma once
// A request body's bytes in one block sized once for its known length, left uninitialised for the socket to fill.
// A large block is mapped on its own, past its first 2 MiB in 2 MiB pages where the kernel grants them: the first
// touch of a fresh 4 KiB page costs far more than the bytes copied into it (about 0.2 CPU-second for 32 MiB on a
// virtual machine), and a block of its own goes back to the system whole when the request ends.
#include <cstddef>
#include <memory>
#include <string_view>

namespace tessivar::servizio {

class Blocco {
public:
    Blocco() = default;
    explicit Blocco(std::size_t dimensione);    // `dimensione` bytes, not cleared; throws std::bad_alloc
    explicit Blocco(std::string_view testo);    // a copy of `testo`

    char* dati() { return dati_.get(); }
    std::size_t size() const { return dimensione_; }
    bool empty() const { return dimensione_ == 0; }
    std::string_view vista() const { return {dati_.get(), dimensione_}; }
    // Only the first `n` bytes count from now on (a block sized for the most a body could hold, once it is whole).
    void accorcia(std::size_t n) { dimensione_ = n < dimensione_ ? n : dimensione_; }
    operator std::string_view() const { return vista(); }  // NOLINT: read wherever a text is read

private:
    struct Libera {
        std::size_t mappati;  // bytes of a mapping of its own, or 0 for the heap
        void operator()(char* p) const;
    };
    std::unique_ptr<char, Libera> dati_;
    std::size_t dimensione_ = 0;
};

}  // namespace tessivar::servizio
