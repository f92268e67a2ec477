#pragma once
// Terminal sessions: the registry of open sessions by id (ids from 1, never reused in a run), what one session
// holds, its two queues, the write path and the session commands. The screen task and the frames are in
// schermo.hpp.
//
// Per session three kinds of task run on the runtime: the screen task (the only reader of `messaggi` and the only
// feeder of the terminal model), the write task (the only writer to the transport), and the transport's own tasks,
// which send what they receive as `Dati` and, last, one `Evento` with the end event.
#include "motori/terminale/terminale.hpp"
#include "motori/runtime/coda_sessione.hpp"
#include "motori/runtime/filo.hpp"
#include "motori/runtime/risultato.hpp"
#include "nucleo/lib/invocazione.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace tessivar::nucleo {

class GestoreComandi;

// A step on a session that gives nothing back, or the error text the page is told.
using EsitoSessione = runtime::Risultato<runtime::Vuoto, std::string>;

// The remote side of one session. SSH, Telnet and serial links each implement it; the last release of the shared
// handle ends the link as its kind requires (Telnet sets `chiuso`, serial sets `ferma`, SSH releases the channel
// and the connection without a disconnect message).
class Trasporto {
public:
    enum class Tipo : std::uint8_t { Ssh, Telnet, Seriale };
    // Pieces the links take from the write task (their writers' queues hold vectors of at most this size).
    static constexpr std::size_t pezzo_telnet = 8192;
    static constexpr std::size_t pezzo_seriale = 4096;

    virtual ~Trasporto() = default;
    virtual Tipo tipo() const = 0;
    // Writes one vector whole, waiting for room (SSH: channel data taken by the library; Telnet and serial: cut
    // into pieces sent in order on the writer's queue). False ends the write task: the link has stopped.
    virtual boost::asio::awaitable<bool> scrivi(std::vector<std::uint8_t> dati) = 0;
    // Tells the remote side the new size (the one asked for, at most 1000 × 500; 0 may come); the error text on
    // failure ("sessione chiusa" for a stopped Telnet or serial link, the SSH library's text for SSH).
    virtual boost::asio::awaitable<EsitoSessione> ridimensiona(std::uint16_t colonne, std::uint16_t righe) = 0;
    // `chiudi_sessione` for this kind: SSH end-of-file then closing the connection; Telnet sets `chiuso`; serial
    // sets `ferma` and waits for `finito` at most 3 seconds. Never fails.
    virtual boost::asio::awaitable<void> chiudi() = 0;
    // Telnet only: true while the server has agreed to echo. Without it the typed text is echoed locally.
    virtual bool eco_remota() const { return true; }
};

struct MessaggioSessione {
    struct Dati {
        std::vector<std::uint8_t> byte;
    };
    struct Evento {
        nlohmann::json valore;  // the end event; the last message a transport sends
    };
    struct Ridisegna {};
    std::variant<Dati, Evento, Ridisegna> valore;
};

// Bytes received but not yet parsed, per session, above which a transport that waits for room stops reading.
// Its own flow control (the SSH window, TCP) then slows the sender; nothing is dropped.
inline constexpr std::size_t limite_byte_messaggi = 4 * 1024 * 1024;
inline constexpr std::size_t capacita_scrittura = 64;  // vectors waiting for the write task

using CodaMessaggi = runtime::CodaSessione<MessaggioSessione>;
using MittenteMessaggi = CodaMessaggi::Mittente;
using RicevitoreMessaggi = CodaMessaggi::Ricevitore;
using CodaScrittura = runtime::CodaSessione<std::vector<std::uint8_t>>;
using MittenteScrittura = CodaScrittura::Mittente;
using RicevitoreScrittura = CodaScrittura::Ricevitore;

// A new message queue for an opener: its tasks send `Dati` with `invia_dati` (which waits while the screen task
// is more than `limite_byte_messaggi` behind) or `invia_dati_bloccante` from a reader thread.
std::pair<MittenteMessaggi, RicevitoreMessaggi> nuova_coda_messaggi();
boost::asio::awaitable<bool> invia_dati(const MittenteMessaggi& m, std::vector<std::uint8_t> byte);
bool invia_dati_bloccante(const MittenteMessaggi& m, std::vector<std::uint8_t> byte);

struct TerminaleCondiviso {
    explicit TerminaleCondiviso(terminale::Terminale t) : terminale(std::move(t)) {}
    std::mutex mutex;  // the session's terminal lock
    terminale::Terminale terminale;
};

struct Sessione {
    std::shared_ptr<Trasporto> trasporto;
    std::shared_ptr<TerminaleCondiviso> terminale;
    MittenteMessaggi messaggi;
    MittenteScrittura scrittura;
};

class RegistroSessioni {
public:
    // id = the counter's old value + 1, 32-bit.
    std::uint32_t prossimo_id() { return contatore_.fetch_add(1) + 1; }
    void inserisci(std::uint32_t id, Sessione sessione);
    std::optional<Sessione> trova(std::uint32_t id);
    std::optional<Sessione> togli(std::uint32_t id);
    // Takes every session out, leaving the map empty.
    std::vector<Sessione> svuota();

private:
    std::mutex mutex_;
    std::unordered_map<std::uint32_t, Sessione> mappa_;
    std::atomic<std::uint32_t> contatore_{0};
};

inline const std::string sessione_chiusa = "sessione chiusa";
inline const std::string server_non_legge = "il server non legge";
inline const std::string memoria_esaurita = "memoria insufficiente per le nuove dimensioni";

// Makes the model (10,000 lines of history, #E6E6E6 on #101216), inserts the session and starts its write task
// and screen task on the session's strand `filo`, the one the opener started the transport's tasks on. Cannot fail.
std::uint32_t registra_sessione(RegistroSessioni& registro, const runtime::Filo& filo,
                                std::shared_ptr<Trasporto> trasporto, std::uint16_t colonne, std::uint16_t righe,
                                MittenteMessaggi messaggi, RicevitoreMessaggi ricevitore,
                                std::shared_ptr<Canale> canale);

// A copy of the session's four handles, or "sessione chiusa".
std::variant<Sessione, std::string> trova_sessione(RegistroSessioni& registro, std::uint32_t id);

// Each answers nothing on success, else the error text.
EsitoSessione scrivi_sessione(RegistroSessioni& registro, std::uint32_t id, std::vector<std::uint8_t> dati);
EsitoSessione scorri_sessione(RegistroSessioni& registro, std::uint32_t id, std::int32_t righe);
boost::asio::awaitable<EsitoSessione> ridimensiona_sessione(RegistroSessioni& registro, std::uint32_t id,
                                                            std::uint16_t colonne, std::uint16_t righe,
                                                            std::uint16_t larghezza, std::uint16_t altezza);
boost::asio::awaitable<void> chiudi_sessione(Trasporto& trasporto);
// term_chiudi's body: removes the entry and closes its transport; nothing happens for an unknown id.
boost::asio::awaitable<void> chiudi_per_id(RegistroSessioni& registro, std::uint32_t id);
boost::asio::awaitable<void> compito_scrittura(std::shared_ptr<Trasporto> trasporto, RicevitoreScrittura ricevitore);

// The Telnet local echo of typed bytes (empty when they hold an escape).
std::vector<std::uint8_t> eco_locale(const std::vector<std::uint8_t>& dati);

// Routes term_scrivi, term_scorri, term_ridimensiona and term_chiudi.
void registra_comandi_sessioni(GestoreComandi& gestore);

}  // namespace tessivar::nucleo
