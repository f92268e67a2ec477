#pragma once
// The receiving half of a terminal channel as a coroutine reads it: the output in arrival order, then its end with
// the exit status when one came. When more than `soglia` bytes wait here the driver stops reading the channel, so
// the SSH window holds the server back until the reader catches up.
#include "motori/runtime/attese.hpp"
#include "motori/ssh/connessione.hpp"
#include "motori/ssh/uscita_canale.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace tessivar::ssh {

struct FineCanale {
    std::optional<std::uint32_t> codice;
};
using MessaggioCanale = std::variant<std::vector<std::uint8_t>, FineCanale>;

class RicezioneCanale {
public:
    // The next message; after the FineCanale nothing more comes (further calls answer it again).
    boost::asio::awaitable<MessaggioCanale> ricevi();
    // The writing side whose `riprendi` restarts reading after a pause; only a weak handle is kept, so the
    // connection still ends when its owners let it go.
    void collega(const CanaleTerminale& canale);

private:
    friend std::pair<UscitaCanale, RicezioneCanale> nuova_ricezione(std::size_t soglia);
    struct Stato {
        std::mutex mutex;
        std::deque<std::vector<std::uint8_t>> coda;
        std::size_t byte = 0;
        std::size_t soglia = 0;
        std::optional<FineCanale> fine;
        bool sospeso = false;
        std::function<void()> riprendi;
        runtime::Notifica arrivato;
    };
    std::shared_ptr<Stato> stato_;
};

inline constexpr std::size_t soglia_ricezione = 1 << 20;

// The output to give `apri_terminale` and the receiving half that reads it.
std::pair<UscitaCanale, RicezioneCanale> nuova_ricezione(std::size_t soglia = soglia_ricezione);

}  // namespace tessivar::ssh
