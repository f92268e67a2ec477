#pragma once
// Secret bytes (keys, passwords, tokens, decrypted records): one allocation that never moves, wiped with
// sodium_memzero when released, movable but not copyable by accident (`copia` says it out loud).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar {

// Overwrites `testo` with zeros and empties it; for secret texts that arrived as ordinary strings.
void cancella(std::string& testo);
void cancella(std::vector<std::uint8_t>& byte);

class Segreto {
public:
    Segreto() = default;
    explicit Segreto(std::size_t dimensione);  // zero-filled
    Segreto(const std::uint8_t* dati, std::size_t dimensione);
    // Takes the bytes of `testo` and wipes the source.
    static Segreto da_testo(std::string&& testo);
    static Segreto da_byte(std::vector<std::uint8_t>&& byte);
    ~Segreto();
    Segreto(Segreto&& altro) noexcept;
    Segreto& operator=(Segreto&& altro) noexcept;
    Segreto(const Segreto&) = delete;
    Segreto& operator=(const Segreto&) = delete;

    Segreto copia() const { return Segreto(dati_, dimensione_); }

    std::uint8_t* data() { return dati_; }
    const std::uint8_t* data() const { return dati_; }
    std::size_t size() const { return dimensione_; }
    bool empty() const { return dimensione_ == 0; }
    std::span<const std::uint8_t> byte() const { return {dati_, dimensione_}; }
    std::span<std::uint8_t> byte() { return {dati_, dimensione_}; }
    std::string_view testo() const { return {reinterpret_cast<const char*>(dati_), dimensione_}; }

    friend bool operator==(const Segreto& a, const Segreto& b);

private:
    void libera();
    std::uint8_t* dati_ = nullptr;
    std::size_t dimensione_ = 0;
};

}  // namespace tessivar
