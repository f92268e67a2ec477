#pragma once
// What one account may hold of the server at once, so that no account can stop or starve the others: requests in
// flight (event streams apart, which have their own caps), and memory for request bodies and their parsing, within a
// total for the whole server.
#include <cstddef>
#include <functional>
#include <list>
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
    // Whether `conto` holds less than half of what the account holding the most holds now (nothing, while another
    // holds some): such an account, waiting, may end another's body in progress to make itself room.
    bool tiene_poco(const std::string& conto);

private:
    std::mutex mutex_;
    std::size_t totale_;
    std::size_t usati_ = 0;
    std::unordered_map<std::string, std::size_t> per_conto_;
    std::unordered_map<std::string, std::size_t> in_attesa_;  // accounts waiting for room: their waiting requests
};

// Work in progress that may be ended to give room to others, by account, oldest first: the snapshot answers being
// written (past `per_conto` of one account its oldest is closed, and one may close for a newcomer at the connection
// cap), the large bodies being received into memory (one may end for an account that holds little and waits).
class Revocabili {
public:
    explicit Revocabili(std::size_t per_conto) : per_conto_(per_conto) {}
    Revocabili(const Revocabili&) = delete;
    Revocabili& operator=(const Revocabili&) = delete;

    // One more of `conto`'s, held while the place lives; `chiudi` ends it, from any thread, and may come just as
    // it ends on its own and gives its place back: it checks for itself that there is still one to end.
    Permesso entra(const std::string& conto, std::function<void()> chiudi);
    // Ends the oldest of the account that has the most, when it has `almeno` or more and is not `escluso`. False
    // when none is ended.
    bool chiudi_uno(std::size_t almeno, const std::string& escluso = {});

private:
    struct Voce {
        std::function<void()> chiudi;
        std::list<std::shared_ptr<Voce>>::iterator posto;
        bool in_lista = true;
    };
    std::size_t per_conto_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::list<std::shared_ptr<Voce>>> conti_;
};

}  // namespace tessivar::servizio
