#pragma once
// Inside the SSH module only: the libssh objects of one connection tree (hop sessions, target session, relays and
// channels). An Albero is created, used and destroyed by its Driver's thread and by nothing else; the operations the
// driver runs receive it by reference, which is the only way to reach a ssh_session or a ssh_channel.
#include "motori/ssh/buffer_lettura.hpp"
#include "motori/ssh/uscita_canale.hpp"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct pollfd;

namespace tessivar::ssh::interno {

using Istante = std::chrono::steady_clock::time_point;

class Inoltri;

struct SessioneLib {
    SessioneLib() = default;
    SessioneLib(const SessioneLib&) = delete;
    SessioneLib& operator=(const SessioneLib&) = delete;
    ~SessioneLib();

    ssh_session sessione = nullptr;
    int fd = -1;                   // handed with SSH_OPTIONS_FD; libssh never closes it, we do
    ssh_event evento = nullptr;    // processes incoming packets once the handshake is done
    std::string host;
    std::uint16_t porta = 0;
    bool occupata = false;         // an operation is driving it (handshake, authentication)
    std::chrono::milliseconds keepalive_intervallo{30000};
    unsigned keepalive_massimo = 3;
    Istante ultimo_ricevuto{};
    unsigned senza_risposta = 0;
};

// Carries the byte stream of an inner session through a direct-tcpip channel of the session before it.
struct Relay {
    Relay() = default;
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;
    ~Relay();

    ssh_channel canale = nullptr;
    int fd = -1;                   // our end of the socketpair; the inner session holds the other
    std::vector<std::uint8_t> verso_fd;
    std::size_t inizio_verso_fd = 0;
    std::vector<std::uint8_t> verso_canale;
    std::size_t inizio_verso_canale = 0;
    bool fine_canale = false;      // nothing more will come from the channel, or none is taken any more
    bool fine_fd = false;          // the inner session closed its end
    bool eof_inviato = false;
    bool fd_chiuso_in_scrittura = false;

    bool servi(BufferLettura& buffer);
    void chiudi_scrittura_fd();
};

// Where a written buffer goes once libssh took every byte of it, for its owner to fill again.
using Restituzione = std::function<void(std::vector<std::uint8_t>)>;

struct Scrittura {
    std::vector<std::uint8_t> byte;
    std::size_t fatti = 0;
    std::function<void(bool)> fatto;   // true once libssh took every byte, false when the channel ended first
    Restituzione restituisci = {};     // optional: takes the buffer back after a write that went out whole
};

// A session channel of the tree (a terminal, SFTP, a command) and where its output goes.
struct CanaleTerm {
    CanaleTerm(const CanaleTerm&) = delete;
    CanaleTerm& operator=(const CanaleTerm&) = delete;
    ~CanaleTerm();
    // A new libssh channel on `s`, already noting what arrives on it; nothing when libssh refuses (its error is then
    // the session's).
    static std::unique_ptr<CanaleTerm> crea(SessioneLib& s);

    std::uint64_t id = 0;
    SessioneLib* sessione = nullptr;
    ssh_channel canale = nullptr;
    UscitaCanale uscita;
    bool finito = false;
    bool sospeso = false;  // the output's receiver is full
    // The last exit status the server sent, kept as it arrives: the channel's end reports it even when the
    // connection is lost before the channel closes.
    std::optional<std::uint32_t> stato_uscita;
    std::deque<Scrittura> scritture;

    bool servi(BufferLettura& buffer);
    // Ends the channel: the pending writes fail, the output gets its end with the status when one came (unless
    // `con_stato` is false).
    void termina(bool con_stato = true);
    // Lets go of the libssh channel without freeing it (its session frees it), after it stops noting arrivals.
    void lascia();

private:
    CanaleTerm() = default;
    // libssh keeps standard output and standard error in two buffers and does not say which bytes came first. Its
    // data callback notes each packet's stream and length here and takes no byte, unless the output takes pieces
    // as they arrive (`all_arrivo`) and nothing older waits: then it hands the packet over and takes it. While the
    // output is paused the bytes stay in libssh's buffers, which is what holds its receive window back, as without
    // the callback. (libssh 0.10 weighs the window against the buffer of the stream a packet came on only, so
    // standard error arriving behind a paused standard output still widens it; a channel with a pseudo-terminal
    // has none.)
    struct Tratto {
        int flusso;  // 0 standard output, 1 standard error
        std::size_t byte;
    };
    std::deque<Tratto> arrivi_;  // runs of one stream, oldest first
    std::size_t annotati_[2] = {0, 0};  // the bytes of each stream that `arrivi_` accounts for
    ssh_channel_callbacks_struct ascolto_{};

    static int arrivati(ssh_session, ssh_channel, void* dati, std::uint32_t in_buffer, int flusso, void* io);
    bool consegna_all_arrivo(int flusso, const std::uint8_t* dati, std::size_t n);
    static void uscito(ssh_session, ssh_channel, int stato, void* io);
    void annota(int flusso, std::size_t in_buffer);
    bool raccogli(bool& errore);
    bool leggi(BufferLettura& buffer, bool& errore);
};

class Albero {
public:
    Albero();
    Albero(const Albero&) = delete;
    Albero& operator=(const Albero&) = delete;
    ~Albero();  // channels, then relays and sessions from the innermost outwards

    std::vector<std::unique_ptr<SessioneLib>> sessioni;  // outermost first
    std::vector<std::unique_ptr<Relay>> relay;
    std::vector<std::unique_ptr<CanaleTerm>> canali;
    std::uint64_t prossimo_canale = 1;
    std::unique_ptr<Inoltri> inoltri;  // the target's port forwards, when the plan has any

    CanaleTerm* canale(std::uint64_t id);
    // Sends session `indice`'s disconnect (none when `con_messaggio` is false: a broken session). libssh frees the session's channels with it, so ours let go of them
    // first: its terminal channels end and the relay carried by it stops.
    void disconnetti(std::size_t indice, bool con_messaggio = true);

    // One pass over everything that runs without an operation: incoming packets, relays, channel reads and
    // writes, keep-alives. True when something moved, so the driver looks again before sleeping.
    bool servi(Istante adesso);
    // The descriptors to wait on and the moment the driver must wake at the latest.
    void descrittori(std::vector<pollfd>& fds, std::optional<Istante>& sveglia) const;

    BufferLettura buffer;  // one large read buffer: large reads are what grow libssh's receive window
    // The most bytes a read wrote into the tree's read buffers (this one and the forwards' copy buffer) since their
    // pages were last given back; and giving them back, once the connection has gone quiet.
    std::size_t scritti_nei_buffer();
    void rilascia_buffer();

private:
    bool servi_keepalive(SessioneLib& s, Istante adesso);
};

}  // namespace tessivar::ssh::interno
