#pragma once
// What one account may hold of an instance's connections, so that the connection cap takes hundreds of accounts to
// fill: its requests in flight (event streams apart, which have their own caps), as many waiting for a place, and
// its snapshot answers being written.
#include "servizio/attese.hpp"

#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tessivar::servizio {

inline constexpr std::size_t richieste_per_conto = 8;  // a device syncs one request at a time; a few devices fit
inline constexpr std::size_t attese_per_conto = 8;     // requests of one account waiting for a place

// The places of each account's requests in flight, `massime` at most, and a queue of at most `in_coda` of its
// requests waiting for one, first come first served: a place that frees goes straight to the first of them.
class RichiesteInVolo {
public:
    RichiesteInVolo(std::size_t massime, std::size_t in_coda) : massime_(massime), in_coda_(in_coda) {}
    RichiesteInVolo(const RichiesteInVolo&) = delete;
    RichiesteInVolo& operator=(const RichiesteInVolo&) = delete;

    // A place for one more request of `conto`, at once; none when it has `massime` in flight already.
    Permesso entra(const std::string& conto);
    // In the queue of `conto` until a place is given to it (`Attesa::concesso`); none when its queue is full.
    std::shared_ptr<Attesa> accoda(const std::string& conto, std::function<void()> sveglia);
    // Out of the queue (its deadline passed, its client left, it was told to give way): the place, when one was
    // given meanwhile.
    Permesso lascia(const std::string& conto, const std::shared_ptr<Attesa>& attesa);

private:
    struct Conto {
        std::size_t in_volo = 0;
        std::deque<std::shared_ptr<Attesa>> coda;
    };
    Permesso posto(const std::string& conto);  // a place counted already
    void rilascia(const std::string& conto);

    std::mutex mutex_;
    std::size_t massime_;
    std::size_t in_coda_;
    std::unordered_map<std::string, Conto> conti_;  // only accounts with a request in flight or waiting
};

// Work in progress that may be ended to give room to others, by account, oldest first: the snapshot answers being
// written (past `per_conto` of one account its oldest is closed, and one may close for a newcomer at the connection
// cap).
class Revocabili {
public:
    explicit Revocabili(std::size_t per_conto) : per_conto_(per_conto) {}
    Revocabili(const Revocabili&) = delete;
    Revocabili& operator=(const Revocabili&) = delete;

    // One more of `conto`'s, held while the place lives; `chiudi` ends it, from any thread, and may come just as
    // it ends on its own and gives its place back: it checks for itself that there is still one to end.
    Permesso entra(const std::string& conto, std::function<void()> chiudi);
    // Ends the oldest of the account that has the most, when it has `almeno` or more. False when none is ended.
    bool chiudi_uno(std::size_t almeno);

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
