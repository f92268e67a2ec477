/*
 * Keeps secret bytes in a heap buffer with one owner: constructors copy in, moves pass the pointer
 * on, and libera wipes before freeing.
 */
#include "motori/runtime/segreto.hpp"

#include <sodium.h>

#include <cstring>
#include <utility>

namespace tessivar {

void cancella(std::string& testo) {
    // clear() alone only resets the length and would leave the characters in memory.
    if (!testo.empty()) sodium_memzero(testo.data(), testo.size());
    testo.clear();
}

void cancella(std::vector<std::uint8_t>& byte) {
    if (!byte.empty()) sodium_memzero(byte.data(), byte.size());
    byte.clear();
}

Segreto::Segreto(std::size_t dimensione) : dati_(new std::uint8_t[dimensione ? dimensione : 1]()), dimensione_(dimensione) {}

Segreto::Segreto(const std::uint8_t* dati, std::size_t dimensione) : Segreto(dimensione) {
    // A copy of an empty Segreto may arrive with a null pointer, which memcpy must not get even
    // for 0 bytes.
    if (dimensione) std::memcpy(dati_, dati, dimensione);
}

Segreto Segreto::da_testo(std::string&& testo) {
    Segreto s(reinterpret_cast<const std::uint8_t*>(testo.data()), testo.size());
    cancella(testo);
    return s;
}

Segreto Segreto::da_byte(std::vector<std::uint8_t>&& byte) {
    Segreto s(byte.data(), byte.size());
    cancella(byte);
    return s;
}

Segreto::~Segreto() { libera(); }

Segreto::Segreto(Segreto&& altro) noexcept
    : dati_(std::exchange(altro.dati_, nullptr)), dimensione_(std::exchange(altro.dimensione_, 0)) {}

Segreto& Segreto::operator=(Segreto&& altro) noexcept {
    // On self-assignment libera would wipe the very bytes being moved.
    if (this != &altro) {
        libera();
        dati_ = std::exchange(altro.dati_, nullptr);
        dimensione_ = std::exchange(altro.dimensione_, 0);
    }
    return *this;
}

void Segreto::libera() {
    if (dati_) {
        sodium_memzero(dati_, dimensione_);
        delete[] dati_;
    }
    dati_ = nullptr;
    dimensione_ = 0;
}

bool operator==(const Segreto& a, const Segreto& b) {
    // The length test keeps sodium_memcmp within both buffers; its time does not reveal where the
    // bytes differ.
    return a.dimensione_ == b.dimensione_ && (a.dimensione_ == 0 || sodium_memcmp(a.dati_, b.dati_, a.dimensione_) == 0);
}

}  // namespace tessivar
