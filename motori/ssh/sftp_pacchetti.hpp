#pragma once
// The SFTP version 3 wire format: request packets as we build them, and the server's packets as we read them out of
// the channel's byte stream. Everything read here is outside input: every length is checked against what is left,
// and a packet that does not fit its type is refused, never guessed at.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tessivar::ssh::sftp {

enum Tipo : std::uint8_t {
    INIT = 1, VERSION = 2, OPEN = 3, CLOSE = 4, READ = 5, WRITE = 6, LSTAT = 7, FSTAT = 8, FSETSTAT = 10,
    OPENDIR = 11, READDIR = 12, REMOVE = 13, MKDIR = 14, RMDIR = 15, REALPATH = 16, STAT = 17, RENAME = 18,
    STATUS = 101, HANDLE = 102, DATA = 103, NAME = 104, ATTRS = 105, EXTENDED = 200, EXTENDED_REPLY = 201,
};

enum Stato : std::uint32_t { FX_OK = 0, FX_EOF = 1, FX_NO_SUCH_FILE = 2, FX_PERMISSION_DENIED = 3, FX_FAILURE = 4 };

inline constexpr std::uint32_t attr_dimensione = 0x1, attr_uidgid = 0x2, attr_permessi = 0x4, attr_tempi = 0x8,
                               attr_estese = 0x80000000u;
inline constexpr std::uint32_t apri_lettura = 0x01, apri_scrittura = 0x02, apri_crea = 0x08, apri_esclusivo = 0x20;

// What a reply's ATTRS carry; absent fields were not sent.
struct Attributi {
    std::optional<std::uint64_t> dimensione;
    std::optional<std::uint32_t> permessi;
    std::optional<std::uint32_t> modificato;
    bool operator==(const Attributi&) const = default;
};

inline bool e_collegamento(const Attributi& a) { return a.permessi && (*a.permessi & 0xA000u) == 0xA000u; }
inline bool e_cartella(const Attributi& a) { return a.permessi && (*a.permessi & 0x4000u) != 0; }

struct VoceNome {
    std::string nome;
    Attributi attributi;
};

// The replies, by type.
struct RispostaStato {
    std::uint32_t codice = 0;
    std::string messaggio;
};
struct RispostaHandle {
    std::string handle;
};
struct RispostaDati {
    std::vector<std::uint8_t> dati;
};
struct RispostaNome {
    std::vector<VoceNome> voci;
};
struct RispostaAttributi {
    Attributi attributi;
};
struct RispostaEstesa {
    std::vector<std::uint8_t> dati;
};
using Risposta = std::variant<RispostaStato, RispostaHandle, RispostaDati, RispostaNome, RispostaAttributi,
                              RispostaEstesa>;

struct Versione {
    std::uint32_t versione = 0;
    std::vector<std::pair<std::string, std::string>> estensioni;
};

// One packet of the server: its type and body (after the type byte).
struct Pacchetto {
    std::uint8_t tipo = 0;
    std::vector<std::uint8_t> corpo;
};

// A bounded reader over bytes; every read fails (answers nothing) rather than run past the end.
class Lettore {
public:
    explicit Lettore(const std::uint8_t* dati, std::size_t n) : p_(dati), fine_(dati + n) {}
    std::size_t resto() const { return static_cast<std::size_t>(fine_ - p_); }
    std::optional<std::uint8_t> u8();
    std::optional<std::uint32_t> u32();
    std::optional<std::uint64_t> u64();
    std::optional<std::string> stringa();
    std::optional<std::vector<std::uint8_t>> byte();
    std::optional<Attributi> attributi();
    std::vector<std::uint8_t> tutto();  // whatever is left

private:
    const std::uint8_t* p_;
    const std::uint8_t* fine_;
};

// Reads replies out of a byte stream that arrives in pieces of any size.
class LettorePacchetti {
public:
    // Buffers kept for the next packets' bodies: one per READ reply a download keeps in flight, and some room.
    static constexpr std::size_t buffer_di_scorta = 40;

    explicit LettorePacchetti(std::size_t massimo) : massimo_(massimo) {}
    void aggiungi(const std::uint8_t* dati, std::size_t n);
    // The next whole packet; nothing while it is incomplete. A packet longer than `massimo` or of length 0 makes
    // the stream unreadable for good: `errore` then says why. Its body goes into a buffer given back with
    // `ricicla` when there is one, so that a steady stream of large replies allocates nothing.
    std::optional<Pacchetto> prossimo();
    const std::optional<std::string>& errore() const { return errore_; }
    // A body's buffer that its reader is done with (a DATA reply's, once written out); kept for a later packet.
    void ricicla(std::vector<std::uint8_t> buffer);

private:
    std::size_t massimo_;
    std::vector<std::uint8_t> buffer_;
    std::size_t inizio_ = 0;
    std::optional<std::string> errore_;
    std::vector<std::vector<std::uint8_t>> scorta_;
};

// A reply's request id and content; nothing when the body does not fit its type (or the type is unknown). A DATA
// reply's bytes stay in the packet's own buffer, moved past its head.
std::optional<std::pair<std::uint32_t, Risposta>> leggi_risposta(Pacchetto p);
std::optional<Versione> leggi_versione(const Pacchetto& p);
// The four values of a "limits@openssh.com" reply.
std::optional<std::vector<std::uint64_t>> leggi_limiti(const std::vector<std::uint8_t>& dati);

// Builds one request packet: length, type, request id, then the fields in order.
class Costruttore {
public:
    Costruttore(std::uint8_t tipo, std::uint32_t id);
    Costruttore& u32(std::uint32_t v);
    Costruttore& u64(std::uint64_t v);
    Costruttore& stringa(std::string_view s);
    Costruttore& byte(const std::uint8_t* dati, std::size_t n);
    Costruttore& attributi(std::optional<std::uint32_t> permessi);  // only the permissions, or no field at all
    std::vector<std::uint8_t> finisci() &&;
    // The packet's first part, its length counting `seguono` bytes that are sent right after it (a WRITE's data).
    std::vector<std::uint8_t> finisci(std::size_t seguono) &&;
    std::size_t dimensione() const { return b_.size(); }

private:
    std::vector<std::uint8_t> b_;
};

std::vector<std::uint8_t> pacchetto_init();

}  // namespace tessivar::ssh::sftp
