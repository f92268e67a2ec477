#pragma once
// The one HTTP client of the program, on libcurl: a request or a stream with its limits in one place (body size,
// connection time, whole-transfer time, the time until the answer's head, the longest silence), TLS verification
// always on with the system trust store, the Authorization header's copies wiped after the transfer, and a stop
// token that ends a transfer at once. A transfer blocks its thread: callers run it on a thread of their own
// (`invia`), never on the shared blocking pool.
#include "motori/runtime/fili.hpp"
#include "motori/runtime/segreto.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivar::rete {

using std::chrono::milliseconds;

inline constexpr const char* agente_http = "Tessivar-desktop/0.1.2";
// "https", or "http,https" in a test build (its peers on loopback speak plain http).
const char* protocolli_build();
inline constexpr std::size_t massimo_intestazioni = 64 * 1024;  // the answer's head, all its lines together

// A zero duration is no limit.
struct Limiti {
    std::size_t massimo_corpo = 1024 * 1024;
    milliseconds attesa_connessione{15'000};
    milliseconds attesa_totale{30'000};
    milliseconds attesa_intestazioni{0};  // from the start until the answer's head is complete
    milliseconds silenzio_massimo{0};     // between two arrivals of bytes once the head is complete

    // Whether `passato` without bytes ends the transfer: only more than `silenzio_massimo` does.
    bool silenzio_oltre(std::chrono::steady_clock::duration passato) const {
        return silenzio_massimo.count() > 0 && passato > silenzio_massimo;
    }
};

struct Richiesta {
    std::string metodo = "GET";
    std::string url;
    std::vector<std::string> intestazioni;          // whole lines, "Name: value"
    std::shared_ptr<const Segreto> bearer;          // sent as "Authorization: Bearer ..."
    std::optional<std::string_view> corpo;          // sent as it stands; the caller keeps it alive
    std::string protocolli = protocolli_build();
    Limiti limiti;
    // When set, the body's pieces go here instead of into the answer (the status is known by then); false ends
    // the transfer (Interrotto).
    std::function<bool(long stato, std::string_view pezzo)> su_corpo;
    // Asked at every wake of the transfer (at least every `passo_controllo`); false ends it (Fermato).
    std::function<bool()> continua;
};

inline constexpr milliseconds passo_controllo{250};

// How a transfer ended.
enum class Esito : std::uint8_t {
    Risposta,      // an answer arrived whole
    Scaduto,       // a time limit ran out before the answer's head was complete
    TroppoGrande,  // the body or the head passed its cap
    NonInviato,    // the request never left (no connection, TLS refused, a malformed URL)
    Interrotto,    // the request may have reached the server: the connection broke, a limit ran out mid-answer
    Fermato,       // the stop token or `continua` ended it
};

// The outcome in a few English words, for logs.
const char* descrivi(Esito esito);

struct Risposta {
    Esito esito = Esito::NonInviato;
    long stato = 0;               // known once the head arrived, whatever the end
    bool intestazioni_finite = false;
    std::string corpo;            // empty when `su_corpo` took the body
    // The final head's lines, names in lower case, values without surrounding blanks.
    std::vector<std::pair<std::string, std::string>> intestazioni;

    std::optional<std::string_view> intestazione(std::string_view nome) const;
};

// The transfer on the calling thread.
Risposta esegui(const Richiesta& richiesta, std::stop_token fermo = {});

// The transfer on a thread of `fili`; the caller resumes on its own executor.
boost::asio::awaitable<Risposta> invia(runtime::FiliPropri& fili, std::shared_ptr<const Richiesta> richiesta);

}  // namespace tessivar::rete
