#pragma once
// What the HTTP side of the server shares between its parts: each open connection as the accept loop and the
// shutdown see it, the server-wide state of the connections' tasks, and the connection cap's choice of the
// connection that closes for a newcomer.
#include "servizio/bacheca.hpp"
#include "servizio/fotografie.hpp"
#include "servizio/quote.hpp"
#include "servizio/risposte.hpp"
#include "servizio/servizio.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace tessivar::servizio {

inline constexpr auto senza_eccezioni = asio::as_tuple(asio::use_awaitable);

// One open connection as the accept loop and the shutdown see it. The first four fields are touched on the
// connection's strand only; the places in the lists, and since when it is in the second, under the context's lock.
struct Voce {
    asio::any_io_executor filo;
    beast::tcp_stream* stream = nullptr;  // none once the connection is over
    bool sfrattabile = false;             // may be closed for a newcomer at the cap (see diventa_sfrattabile)
    bool sfrattata = false;               // closed for a newcomer at the cap
    std::function<void()> chiudi_flusso;  // ends the connection's event stream, once it has one
    std::list<std::shared_ptr<Voce>>::iterator posto_tutte, posto_sfrattabili;
    bool in_lista_sfrattabili = false;
    std::chrono::steady_clock::time_point in_attesa_da{};  // since when it may close for a newcomer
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
    std::list<std::shared_ptr<Voce>> sfrattabili{};  // those that may close for a newcomer, the first to close first
    Fotografie& fotografie;
    RichiesteInVolo in_volo{richieste_per_conto};
    Bilancio& bilancio;  // memory
    Bilancio& disco;     // the temporary folder
    Revocabili lettori{richieste_per_conto};  // snapshot answers being written
    Revocabili corpi_in_memoria{richieste_per_conto};  // large bodies being received into memory
};

// Wakes the accept loop when it waits for a connection to close.
void risveglia_accettazione(Contesto& ctx);

// On the connection's strand: it now waits for a request's head or for a place among its account's requests, or
// (`congedo`) only drains a refused body, and so may be closed for a newcomer at the cap, one draining a refused
// body first, then the one that has been so longest. False when the server is shutting down.
bool diventa_sfrattabile(Contesto& ctx, const std::shared_ptr<Voce>& voce, bool congedo = false);
void non_piu_sfrattabile(Contesto& ctx, const std::shared_ptr<Voce>& voce);

// To make room for a new client: closes the first of the connections that may close for a newcomer (see
// diventa_sfrattabile); when there is none, or it began waiting less than a moment ago, the oldest snapshot answer
// of the account writing the most; failing that, the first connection all the same. A connection whose client's
// bytes already wait in its socket is not closed: it goes to the back and the accept loop tries again. False when
// none is chosen.
bool sfratta_la_piu_vecchia(Contesto& ctx);

}  // namespace tessivar::servizio
