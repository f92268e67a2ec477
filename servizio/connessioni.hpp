#pragma once
// What the HTTP side of the server shares between its parts: each open connection as the accept loop and the
// shutdown see it, the server-wide state of the connections' tasks, and the connection cap: which connection makes
// room for a newcomer.
#include "servizio/bacheca.hpp"
#include "servizio/fotografie.hpp"
#include "servizio/bilanci.hpp"
#include "servizio/quote.hpp"
#include "servizio/risposte.hpp"
#include "servizio/servizio.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace tessivar::servizio {

inline constexpr auto senza_eccezioni = asio::as_tuple(asio::use_awaitable);

// What an open connection waits for, as the connection cap sees it: those that wait may make room for a newcomer.
enum class Fase {
    altro,      // a request read, answered or streamed: never closed for a newcomer
    testa,      // waiting for a request's head: closed, once it has waited `grazia_testa`
    posto,      // a request waiting for a place among its account's: answered 429 and ended
    congedo,    // draining a refused body, its answer out: closed first
};

// One open connection as the accept loop and the shutdown see it. `filo`, `stream`, `sfrattata`, `cedi` and
// `chiudi_flusso` are touched on the connection's strand only; the rest under the context's lock.
struct Voce {
    asio::any_io_executor filo;
    beast::tcp_stream* stream = nullptr;  // none once the connection is over
    bool sfrattata = false;               // chosen to close for a newcomer while it waited for a head
    std::function<void()> cedi;           // while it waits for a place: it gives way (answered 429)
    std::function<void()> chiudi_flusso;  // ends the connection's event stream, once it has one
    Fase fase = Fase::altro;
    std::uint64_t turno = 0;  // counts its waits, so that a choice made for an earlier one is not acted on
    std::chrono::steady_clock::time_point da{};  // since when it waits
    std::list<std::shared_ptr<Voce>>::iterator posto_tutte, posto_fase;
};

struct Contesto {
    Servizio& servizio;
    Bacheca& bacheca;
    asio::thread_pool& pool;
    std::size_t connessioni_massime;
    asio::strand<asio::io_context::executor_type> filo_accettazione;
    std::atomic<std::size_t> aperte{0};
    std::atomic<bool> in_pausa{false};          // the accept loop waits on `pausa` for a connection to close
    asio::steady_timer* pausa = nullptr;        // the accept loop's, touched on its strand only
    std::atomic<bool> fermo{false};             // shutting down: no new request is read, kept connections close
    std::mutex guardia{};
    std::list<std::shared_ptr<Voce>> tutte{};   // every open connection
    std::array<std::list<std::shared_ptr<Voce>>, 4> in_fase{};  // those waiting, by `Fase`, longest first
    Fotografie& fotografie;
    RichiesteInVolo in_volo{richieste_per_conto, attese_per_conto};
    Bilanci& bilanci;
    Revocabili lettori{richieste_per_conto};  // snapshot answers being written
};

// Wakes the accept loop when it waits for a connection to close.
void risveglia_accettazione(Contesto& ctx);

// On the connection's strand: it now waits as `fase` says (see Fase), and so may make room for a newcomer at the
// cap; `altro` once it goes on. False when the server is shutting down (it is then `altro`).
bool entra_in_fase(Contesto& ctx, const std::shared_ptr<Voce>& voce, Fase fase);

// To make room for a new client, one connection, in this order: one draining a refused body; the one that has
// waited longest for a head, once it has waited `grazia_testa`; the first request waiting for a place (answered 429);
// the oldest snapshot answer of the account writing the most (two or more). What is chosen is done on the
// connection's strand, unless it went on meanwhile; then the accept loop is woken to choose again. False when none
// can make room: the newcomer waits for a close.
bool sfratta_la_piu_vecchia(Contesto& ctx);

}  // namespace tessivar::servizio
