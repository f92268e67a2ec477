#pragma once
// The open event streams of this instance, by account: announcements of committed uploads go to every stream of
// the account, a revocation closes the streams of that device. The streams are the HTTP layer's; the board only
// holds what sends to them and what closes them.
#include "servizio/archivio.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessivar::servizio {

// Open streams one device, and one account, may hold on an instance: a new stream past either closes the oldest,
// so that nobody can hold thousands of streams (and the descriptors every other account needs). A client keeps
// one per device, two for a moment when it reconnects.
inline constexpr std::size_t flussi_per_dispositivo = 4;
inline constexpr std::size_t flussi_per_conto = 32;

class Bacheca {
public:
    struct Iscritto {
        std::string conto;
        std::string dispositivo;
        std::function<bool(std::string)> invia;  // false: the stream cannot keep up and is closed
        std::function<void()> chiudi;
    };
    // The stream stays on the board as long as the answer is held. Past the caps above, the oldest stream of the
    // device (or of the account) is closed and leaves the board.
    std::shared_ptr<void> iscrivi(Iscritto iscritto);
    void annuncia(const Annuncio& annuncio);
    std::size_t aperti();

private:
    std::vector<std::shared_ptr<Iscritto>> di(const std::string& conto);

    std::mutex mutex_;
    std::unordered_map<std::string, std::vector<std::weak_ptr<Iscritto>>> per_conto_;
};

// The text of one "novita" event.
std::string evento_novita(std::uint64_t contatore);

}  // namespace tessivar::servizio
