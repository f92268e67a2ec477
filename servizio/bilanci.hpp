#pragma once
// The server's two budgets, memory for request bodies, their parsing and snapshot texts, and disk for what bodies
// and snapshots hold in the temporary folder, and the one rule of who gives way when they are full:
// - room is granted at once when it fits the budget and the account's half of it and nobody waits for room;
// - else the request waits, and room that frees goes straight to the waiting, one at a time: those within their
//   account's fair share (the budget divided by the accounts holding or waiting for some of it) first, then those of
//   the accounts holding least, first come first served within an account; the first that does not fit keeps what
//   is free for itself;
// - while a request of an account holding less waits, the account holding the most (memory and disk together)
//   among those past their fair share gives way: its piece of work in progress holding the most of that budget is
//   ended, one at a time, the next once the last has given its room back. An account within its fair share is never
//   ended so.
#include "servizio/attese.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessivar::servizio {

enum class Risorsa : unsigned { memoria = 0, disco = 1 };

class Impegno;

class Bilanci {
public:
    Bilanci(std::size_t memoria, std::size_t disco) : totale_{memoria, disco} {}
    Bilanci(const Bilanci&) = delete;
    Bilanci& operator=(const Bilanci&) = delete;
    std::size_t totale(Risorsa r) const { return totale_[indice(r)]; }

private:
    friend class Impegno;
    struct Lavoro {
        std::string conto;
        std::function<void()> chiudi;  // empty: never ended for others
        std::array<std::size_t, 2> tenuti{};
        std::atomic<bool> revocato{false};  // written under the lock, read by its owner without it
        bool in_elenco = false;
        std::list<std::shared_ptr<Lavoro>>::iterator posto;
    };
    struct InCoda {
        std::shared_ptr<Attesa> attesa;
        std::shared_ptr<Lavoro> lavoro;
        std::size_t byte;
    };
    struct Coda {
        std::unordered_map<std::string, std::deque<InCoda>> per_conto;
        std::list<std::string> turni;  // accounts with requests waiting, the next served first
    };
    struct Esiti {  // what to do once the lock is let go
        std::vector<std::shared_ptr<Attesa>> sveglie;
        std::vector<std::function<void()>> chiusure;
        void esegui();
    };

    static constexpr unsigned indice(Risorsa r) { return static_cast<unsigned>(r); }
    std::size_t tenuti(const std::string& conto, unsigned r) const;
    std::size_t quota_equa(unsigned r, const std::string& conto) const;
    bool entra(unsigned r, const std::string& conto, std::size_t byte) const;
    bool entro_quota(unsigned r, const std::string& conto, std::size_t byte) const;
    Permesso concedi(unsigned r, const std::shared_ptr<Lavoro>& lavoro, std::size_t byte);
    void rilascia(unsigned r, const std::shared_ptr<Lavoro>& lavoro, std::size_t byte);
    void servi(unsigned r, Esiti& esiti);
    void cedi(unsigned r, Esiti& esiti);
    void revoca(Lavoro& lavoro, Esiti& esiti);
    void togli(unsigned r, const std::string& conto, const std::shared_ptr<Attesa>& attesa);
    std::size_t misura(std::size_t byte, unsigned r) const { return std::min(byte, totale_[r] / 2); }

    std::mutex mutex_;
    const std::array<std::size_t, 2> totale_;
    std::array<std::size_t, 2> usati_{};
    std::unordered_map<std::string, std::array<std::size_t, 2>> per_conto_;  // accounts holding some
    std::array<Coda, 2> code_;
    std::unordered_map<std::string, std::list<std::shared_ptr<Lavoro>>> revocabili_;  // oldest first
    std::array<std::shared_ptr<Lavoro>, 2> in_revoca_;  // ended to give room, until it has given it back
};

// One piece of work of an account that holds room in the budgets (a body being received and parsed, a snapshot
// text), on its owner's thread. With `chiudi` it may be ended for others until `fisso`: `chiudi` then runs once,
// from any thread, and whatever it waits for is refused at once.
class Impegno {
public:
    Impegno(Bilanci& bilanci, std::string conto, std::function<void()> chiudi = {});
    ~Impegno();
    Impegno(const Impegno&) = delete;
    Impegno& operator=(const Impegno&) = delete;

    // `byte` of `r` at once (at most an account's half: a single request larger than that runs alone), or none.
    Permesso prendi(Risorsa r, std::size_t byte);
    // Waits in the queue of `r` for `byte`: given at once when it can be, else later (`Attesa::concesso`), or
    // refused (ended for others).
    std::shared_ptr<Attesa> accoda(Risorsa r, std::size_t byte, std::function<void()> sveglia);
    // Out of the queue: what was given meanwhile, if anything.
    Permesso lascia(Risorsa r, const std::shared_ptr<Attesa>& attesa);
    // No longer ended for others; false when it was ended already.
    bool fisso();
    bool revocato() const;
    const std::string& conto() const { return lavoro_->conto; }
    Bilanci& bilanci() { return bilanci_; }

private:
    Bilanci& bilanci_;
    std::shared_ptr<Bilanci::Lavoro> lavoro_;
};

}  // namespace tessivar::servizio
