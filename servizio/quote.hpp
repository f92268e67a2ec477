#pragma once
// What one account may hold of the server at once, so that no account can stop or starve the others: requests in
// flight (event streams apart, which have their own caps), and memory for request bodies and their parsing, within a
// total for the whole server.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tessivar::servizio {

inline constexpr std::size_t richieste_per_conto = 8;  // a device syncs one request at a time; a few devices fit

// A place held while it lives; empty when none was free.
using Permesso = std::shared_ptr<void>;

class RichiesteInVolo {
public:
    explicit RichiesteInVolo(std::size_t massime) : massime_(massime) {}
    // A place for one more request of `conto`, or none when it has `massime` in flight already.
    Permesso entra(const std::string& conto);

private:
    std::mutex mutex_;
    std::size_t massime_;
    std::unordered_map<std::string, std::size_t> in_volo_;
};

// Bytes of memory promised to requests in flight: at most `totale` in all, and at most half of it to one account.
// A single request larger than an account's share is given the share, so that it can still run alone. While an
// account that holds none waits for room, accounts that hold some take no more: what they give back goes to it, so
// that a few busy accounts cannot keep the budget from the rest.
class Bilancio {
public:
    explicit Bilancio(std::size_t totale) : totale_(totale) {}
    std::size_t totale() const { return totale_; }
    // `byte` for `conto` if they fit now, else none.
    Permesso prendi(const std::string& conto, std::size_t byte);
    // While it lives, `conto` is among those waiting for room.
    Permesso aspetta(const std::string& conto);

private:
    std::mutex mutex_;
    std::size_t totale_;
    std::size_t usati_ = 0;
    std::unordered_map<std::string, std::size_t> per_conto_;
    std::unordered_map<std::string, std::size_t> in_attesa_;  // accounts waiting for room: their waiting requests
};

}  // namespace tessivar::servizio
