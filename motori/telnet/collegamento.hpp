#pragma once
// A Telnet connection as a terminal session's transport: the connect with its deadline, the link object the
// session holds, and the two tasks that carry the socket (one reader, one writer, both on the link's strand).
// The three meet through the watch `chiuso`: whoever ends first sets it, the others follow, and the reader sends
// the session exactly one end.
#include "motori/runtime/attese.hpp"
#include "motori/runtime/coda_sessione.hpp"
#include "motori/runtime/filo.hpp"
#include "motori/runtime/risultato.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::telnet {

// A failure of the Telnet side as a kind and its values, so that whoever shows it can word it in its own language;
// `messaggio` is the core's own text of it.
struct ErroreTelnet {
    enum class Tipo : std::uint8_t {
        NonConfermato,
        Io,           // resolving, connecting, reading or writing failed: `numero` and `testo`
        Chiusa,
        NonRisponde,  // no connection within the deadline: `host` and `porta`
    };
    Tipo tipo = Tipo::Chiusa;
    std::string testo;  // Io: the system's text
    int numero = 0;     // Io: the errno, 0 when the failure was not the system's (a name not found, say)
    std::string host;
    std::uint16_t porta = 0;

    static ErroreTelnet io(std::string testo, int numero);
    static ErroreTelnet non_risponde(std::string host, std::uint16_t porta);

    std::string messaggio() const;
    bool operator==(const ErroreTelnet&) const = default;
};
// A step of the Telnet side that gives nothing back, or its failure.
using EsitoTelnetVuoto = runtime::Risultato<runtime::Vuoto, ErroreTelnet>;

// Where the reader delivers what the session sees. `dati` may wait while the session is behind (TCP then holds
// the server back); `fine` is called once, last, with an `Io` error when a read or a write failed.
class UscitaTelnet {
public:
    virtual ~UscitaTelnet() = default;
    virtual boost::asio::awaitable<void> dati(std::vector<std::uint8_t> byte) = 0;
    virtual void fine(std::optional<ErroreTelnet> motivo) = 0;
};

using Socket = boost::asio::ip::tcp::socket;

inline constexpr std::chrono::seconds limite_connessione{15};
inline constexpr std::size_t pezzo_uscita = 8192;       // the session's bytes travel in pieces of at most this
inline constexpr std::size_t capacita_code = 16;        // lists waiting for the writer, each way
inline constexpr std::size_t buffer_lettura = 16384;

using EsitoConnessione = runtime::Risultato<Socket, ErroreTelnet>;

// Resolves and connects within `limite`, on the link's strand `filo` (the socket is made on it). Errors are
// `NonRisponde` when the time ran out, else `Io` with the system's error.
boost::asio::awaitable<EsitoConnessione> connetti_telnet(const runtime::Filo& filo, std::string host,
                                                         std::uint16_t porta,
                                                         std::chrono::steady_clock::duration limite);

struct Dimensioni {
    std::uint16_t colonne;
    std::uint16_t righe;
    std::uint64_t generazione;  // every publication is a change, also of an equal size
};

class CollegamentoTelnet {
public:
    using Coda = runtime::CodaSessione<std::vector<std::uint8_t>>;

    CollegamentoTelnet(Coda::Mittente uscita, std::shared_ptr<runtime::Osservato<Dimensioni>> dimensioni,
                       std::shared_ptr<runtime::Osservato<bool>> chiuso, std::shared_ptr<std::atomic<bool>> eco)
        : uscita_(std::move(uscita)), dimensioni_(std::move(dimensioni)), chiuso_(std::move(chiuso)),
          eco_remota_(std::move(eco)) {}
    ~CollegamentoTelnet() { segnala_chiusura(); }
    CollegamentoTelnet(const CollegamentoTelnet&) = delete;
    CollegamentoTelnet& operator=(const CollegamentoTelnet&) = delete;

    // Pieces of at most 8192 bytes, in order, each waiting for room; `Chiusa` once the link has ended.
    boost::asio::awaitable<EsitoTelnetVuoto> invia_byte_telnet(std::vector<std::uint8_t> byte);
    // Publishes the size (each clamped to 1..65535); the reader then sends a window size report.
    EsitoTelnetVuoto ridimensiona_telnet(std::uint32_t colonne, std::uint32_t righe);
    // Sets `chiuso` and returns at once.
    void chiudi_telnet() { chiuso_->invia(true); }
    bool eco_remota() const { return eco_remota_->load(std::memory_order_relaxed); }
    bool chiuso() const { return chiuso_->leggi(); }

private:
    void segnala_chiusura() { chiuso_->invia(true); }

    Coda::Mittente uscita_;
    std::shared_ptr<runtime::Osservato<Dimensioni>> dimensioni_;
    std::shared_ptr<runtime::Osservato<bool>> chiuso_;
    std::shared_ptr<std::atomic<bool>> eco_remota_;
    std::atomic<std::uint64_t> generazione_{0};
};

// Queues the opening, starts the writer and then the reader on the link's strand `filo` (the one `connetti_telnet`
// made the socket on), and answers the link. `colonne` and `righe` are the first window size (0 becomes 1).
std::shared_ptr<CollegamentoTelnet> avvia_telnet(const runtime::Filo& filo, Socket socket, std::uint16_t colonne,
                                                 std::uint16_t righe, std::shared_ptr<UscitaTelnet> uscita);

// Completes once the watch holds true (checked at once, then at every change).
boost::asio::awaitable<void> attendi_vero(runtime::Osservato<bool>& osservato,
                                          runtime::Osservato<bool>::Ricevitore& ricevitore);

}  // namespace tessivar::telnet
