#pragma once
// Inside the SSH module only: a read buffer of the driver (the tree's own, and its forwards' copy buffer), a mapping
// of its own in small pages whatever the host's transparent huge pages say. Only the pages a read has written are
// resident, and `rilascia` gives them back once the connection has gone quiet, so an idle connection holds next to
// none of its read buffers however large its last burst was.
#include <cstddef>
#include <cstdint>

namespace tessivar::ssh::interno {

class BufferLettura {
public:
    explicit BufferLettura(std::size_t dimensione);
    BufferLettura(const BufferLettura&) = delete;
    BufferLettura& operator=(const BufferLettura&) = delete;
    ~BufferLettura();

    std::uint8_t* data() { return dati_; }
    std::size_t size() const { return dimensione_; }
    // At least `dimensione` bytes; what the buffer held is not kept.
    void allarga(std::size_t dimensione);
    // A read has written the first `n` bytes.
    void scritti(std::size_t n) {
        if (n > scritti_) scritti_ = n;
    }
    // The most bytes written since the pages were last given back.
    std::size_t scritti() const { return scritti_; }
    // Gives the written pages back to the system; the next write finds them again, zeroed.
    void rilascia();

private:
    std::uint8_t* dati_ = nullptr;
    std::size_t dimensione_ = 0;
    std::size_t scritti_ = 0;
};

}  // namespace tessivar::ssh::interno
