#pragma once
// A serial port as a terminal session's transport. Two workers carry it: the write task (on a strand of the
// runtime; every port call it makes runs as one job on the blocking pool) writes the session's bytes in order and
// carries out the line requests (DTR, RTS, break) between them; the thread "seriale-lettura" reads the port. They
// stop through the watch `ferma`; the reader then sends the session exactly one end and sets `finito`.
#include "motori/runtime/attese.hpp"
#include "motori/runtime/coda_sessione.hpp"
#include "motori/runtime/filo.hpp"
#include "motori/seriale/porta.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::seriale {

inline constexpr std::size_t pezzo_scrittura = 4096;
inline constexpr std::size_t capacita_code = 8;
inline constexpr std::chrono::milliseconds attesa_richiesta{500};  // a held line request waits no longer for writes
inline constexpr std::chrono::milliseconds pausa{2};
inline constexpr std::chrono::seconds limite_chiusura{3};
inline constexpr std::chrono::seconds break_massimo{5};
inline constexpr std::chrono::milliseconds durata_break{250};

struct ComandoSeriale {
    enum class Tipo : std::uint8_t { Dtr, Rts, Interruzione };
    Tipo tipo;
    bool livello = false;
    std::chrono::nanoseconds durata{0};
};

// Where the reader thread delivers what the session sees: `dati` may block while the session is behind (false when
// the session is gone: the bytes are dropped); `fine` is called once, last, with the reason when the port failed
// (`Persa` or `Scollegato`).
class UscitaSeriale {
public:
    virtual ~UscitaSeriale() = default;
    virtual bool dati(std::vector<std::uint8_t> byte) = 0;
    virtual void fine(std::optional<ErroreSeriale> motivo) = 0;
};

struct RispostaSeriale;
// A line request with the one-shot answer; a request dropped unanswered answers `Chiusa` to its sender.
class Risponditore {
public:
    explicit Risponditore(std::shared_ptr<RispostaSeriale> r) : r_(std::move(r)) {}
    Risponditore(Risponditore&& a) noexcept = default;
    Risponditore& operator=(Risponditore&& a) noexcept {
        if (this != &a) {
            abbandona();
            r_ = std::move(a.r_);
        }
        return *this;
    }
    ~Risponditore() { abbandona(); }
    void rispondi(EsitoIo<runtime::Vuoto> esito);

private:
    void abbandona() noexcept;
    std::shared_ptr<RispostaSeriale> r_;
};
struct RichiestaSeriale {
    ComandoSeriale comando;
    Risponditore risposta;
};

class CollegamentoSeriale {
public:
    using CodaByte = runtime::CodaSessione<std::vector<std::uint8_t>>;
    using CodaComandi = runtime::CodaSessione<RichiestaSeriale>;

    CollegamentoSeriale(CodaByte::Mittente uscita, CodaComandi::Mittente comandi,
                        std::shared_ptr<runtime::Osservato<bool>> ferma,
                        std::shared_ptr<runtime::Osservato<bool>> finito)
        : uscita_(std::move(uscita)), comandi_(std::move(comandi)), ferma_(std::move(ferma)),
          finito_(std::move(finito)) {}
    ~CollegamentoSeriale() { ferma_->invia(true); }
    CollegamentoSeriale(const CollegamentoSeriale&) = delete;
    CollegamentoSeriale& operator=(const CollegamentoSeriale&) = delete;

    // Chunks of at most 4096 bytes, in order, each waiting for room; `Chiusa` once the link has stopped.
    boost::asio::awaitable<EsitoSerialeVuoto> invia_byte_seriale(std::vector<std::uint8_t> byte);
    // Nothing on the line changes; `Chiusa` once the link has stopped.
    EsitoSerialeVuoto ridimensiona_seriale() const;
    // Sets `ferma` and waits at most 3 s for the workers to finish.
    boost::asio::awaitable<void> chiudi_seriale();

    boost::asio::awaitable<EsitoSerialeVuoto> segnale_dtr(bool livello);
    boost::asio::awaitable<EsitoSerialeVuoto> segnale_rts(bool livello);
    boost::asio::awaitable<EsitoSerialeVuoto> segnale_break(std::chrono::nanoseconds durata);
    // Queues the request for the write task and waits for its answer.
    boost::asio::awaitable<EsitoSerialeVuoto> invia_comando_seriale(ComandoSeriale comando);

    bool fermo() const { return ferma_->leggi(); }
    bool finito() const { return finito_->leggi(); }

private:
    CodaByte::Mittente uscita_;
    CodaComandi::Mittente comandi_;
    std::shared_ptr<runtime::Osservato<bool>> ferma_;
    std::shared_ptr<runtime::Osservato<bool>> finito_;
};

// Starts the write task on the line's strand `filo` (its port calls on `pool`) and then the reader thread. When the
// thread cannot be started the write task is stopped and the error is `Apertura` with the system's text and no path.
runtime::Risultato<std::shared_ptr<CollegamentoSeriale>, ErroreSeriale> avvia_seriale(
    std::shared_ptr<PortaSeriale> porta, const runtime::Filo& filo, boost::asio::thread_pool& pool,
    std::shared_ptr<UscitaSeriale> uscita);

}  // namespace tessivar::seriale
