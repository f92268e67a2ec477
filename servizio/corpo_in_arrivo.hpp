#pragma once
// A large request body as it arrives, and what it holds of the server's two budgets meanwhile: the disk that bodies
// and snapshots may take in the temporary folder, and the memory of request bodies and their parsing. Room is made
// before bytes are taken in, a step at a time, so that what a body holds is what it has received (and a step), never
// what it announces.
#include "servizio/bilanci.hpp"
#include "servizio/blocco.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::servizio {

// Bodies up to this size are read into memory as they come, uncharged until whole; larger ones come here (each
// connection's read buffer is as large, and an account's requests in flight are few, so what they hold before
// their memory is counted is small).
inline constexpr std::size_t corpo_in_memoria = 64 * 1024;
inline constexpr std::size_t passo_corpo = 1 << 20;  // room is made this much at a time
// What comes for a file is gathered this much at a time before it is written: a body in tiny chunks costs a write per
// 64 KiB, not one per chunk.
inline constexpr std::size_t raccolta_massima = 64 * 1024;

// Where the body goes: an unlinked temporary file of its own while the disk budget has room for it and the file
// system grants the room (reserved ahead, so that a full disk is met before bytes are taken, not while writing
// them); else memory, charged to the memory budget. A body whose file runs out of room moves to memory whole,
// when the memory budget has room for all it holds; once that move has begun it goes on in memory. What it holds is
// charged to `impegno`. Used by one task at a time.
class CorpoInArrivo {
public:
    // `capienza`: the most the body may hold (its announced length, or its path's cap when it comes in chunks).
    CorpoInArrivo(Impegno& impegno, std::size_t capienza);
    ~CorpoInArrivo();
    CorpoInArrivo(const CorpoInArrivo&) = delete;
    CorpoInArrivo& operator=(const CorpoInArrivo&) = delete;

    // Room for `n` more bytes (at most `capienza` in all), made now or not at all: false when neither the disk
    // nor the memory budget has it now; the caller may then wait for a step of memory (`passo_corpo`), give it with
    // `dai_passo`, and ask again.
    bool fai_posto(std::size_t n);
    void dai_passo(Permesso passo) { memoria_.push_back(std::move(passo)); }
    // Appends `pezzo`, for which room was made. False when the file failed all the same and the body could not move
    // to memory: it is refused then, and stays refused.
    bool aggiungi(std::string_view pezzo);
    bool guasto() const { return guasto_; }
    std::size_t size() const { return dimensione_; }
    bool su_file() const { return fd_ >= 0; }
    std::size_t memoria_tenuta() const { return memoria_.size() * passo_corpo; }  // bytes charged to the memory budget
    // The whole body in memory; whatever it held on disk goes back. Throws std::system_error.
    Blocco prendi();

private:
    bool apri_file();
    bool in_memoria(std::size_t n);  // moves the body to memory, with room for `n` more
    bool carica_memoria(std::size_t fine);  // the memory budget charged for the first `fine` bytes
    bool scarica();  // what was gathered, written to the file
    void chiudi_file();

    Impegno& impegno_;
    std::size_t capienza_;
    std::size_t dimensione_ = 0;
    int fd_ = -1;
    bool provato_file_ = false;
    bool guasto_ = false;
    std::vector<Permesso> disco_;    // a step each, reserved in the file too
    std::vector<Permesso> memoria_;  // a step each
    Blocco blocco_;                  // the body in memory, once it is there
    std::string raccolta_;           // bytes for the file not written yet (counted in `dimensione_`)
};

}  // namespace tessivar::servizio
