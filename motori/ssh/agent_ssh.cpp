/*
 * Talks to an SSH agent over its Unix socket and puts a filtering proxy in front of it.
 * `ClientAgent` sends one length-prefixed message and waits for its reply, which is how the key
 * list is fetched. `ProxyAgent` then takes over such a client and serves one end of a socket pair
 * on its own thread: it answers a list request itself with the single key that `scelta_` selects,
 * and passes signing requests on to the real agent. The other end is handed out once through
 * `fd_per_libssh`.
 */
#include "motori/ssh/agent_ssh.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessivar::ssh {

namespace {
constexpr std::uint8_t agent_failure = 5;
constexpr std::uint8_t richiesta_identita = 11;
constexpr std::uint8_t risposta_identita = 12;
constexpr std::uint8_t richiesta_firma = 13;
constexpr std::size_t messaggio_massimo = 256 * 1024;  // as OpenSSH's agent limits its own messages
const std::string suffisso_certificato = "-cert-v01@openssh.com";

bool scrivi_tutto(int fd, const std::uint8_t* dati, std::size_t n) {
    while (n > 0) {
        // Without MSG_NOSIGNAL, writing to a peer that has closed would raise SIGPIPE and by
        // default end the process; this way it is an ordinary failure.
        const ssize_t w = send(fd, dati, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        dati += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool leggi_tutto(int fd, std::uint8_t* dati, std::size_t n) {
    while (n > 0) {
        const ssize_t r = read(fd, dati, n);
        if (r < 0 && errno == EINTR) continue;
        // Zero means the peer closed, so a message cut off halfway fails as a whole.
        if (r <= 0) return false;
        dati += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// Big-endian, as SSH encodes numbers: bytes 0, 0, 1, 2 give 258. The caller must make sure that
// four bytes are there.
std::uint32_t u32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

void metti_u32(std::vector<std::uint8_t>& v, std::uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<std::uint8_t>(x >> s));
}

void metti_stringa(std::vector<std::uint8_t>& v, std::span<const std::uint8_t> s) {
    metti_u32(v, static_cast<std::uint32_t>(s.size()));
    v.insert(v.end(), s.begin(), s.end());
}

// Reads one SSH string at `pos` of `m`.
std::optional<std::span<const std::uint8_t>> stringa(const std::vector<std::uint8_t>& m, std::size_t& pos) {
    // Subtracting from the size avoids the overflow that `pos + n` could have. It relies on `pos`
    // never passing the end, which holds because it advances only after each check. The returned
    // span points into `m` and lasts only as long as its storage.
    if (m.size() - pos < 4) return std::nullopt;
    const auto n = u32(m.data() + pos);
    pos += 4;
    if (m.size() - pos < n) return std::nullopt;
    std::span<const std::uint8_t> s(m.data() + pos, n);
    pos += n;
    return s;
}

std::optional<std::vector<IdentitaAgent>> decodifica_identita(const std::vector<std::uint8_t>& m) {
    if (m.size() < 5 || m[0] != risposta_identita) return std::nullopt;
    std::size_t pos = 1;
    const auto quante = u32(m.data() + pos);
    pos += 4;
    std::vector<IdentitaAgent> lista;
    // The announced count reserves no memory; if it exceeds what the message holds, the first
    // missing string rejects the whole list.
    for (std::uint32_t i = 0; i < quante; ++i) {
        auto blob = stringa(m, pos);
        auto commento = stringa(m, pos);
        if (!blob || !commento) return std::nullopt;
        IdentitaAgent id;
        id.blob.assign(blob->begin(), blob->end());
        id.commento.assign(commento->begin(), commento->end());
        std::size_t p = 0;
        // A key blob begins with its type as a string. If that can't be read, the identity stays
        // in the list with an empty type.
        if (auto tipo = stringa(id.blob, p)) id.tipo.assign(tipo->begin(), tipo->end());
        id.certificato = id.tipo.size() > suffisso_certificato.size() &&
                         id.tipo.compare(id.tipo.size() - suffisso_certificato.size(), std::string::npos,
                                         suffisso_certificato) == 0;
        lista.push_back(std::move(id));
    }
    return lista;
}
}  // namespace

namespace interno {

std::optional<std::vector<std::uint8_t>> leggi_messaggio(int fd) {
    std::uint8_t lunghezza[4];
    if (!leggi_tutto(fd, lunghezza, 4)) return std::nullopt;
    const auto n = u32(lunghezza);
    // Refusing length zero lets callers read the type byte `[0]` without a check, and the upper
    // limit is applied before the buffer is allocated.
    if (n == 0 || n > messaggio_massimo) return std::nullopt;
    std::vector<std::uint8_t> m(n);
    if (!leggi_tutto(fd, m.data(), n)) return std::nullopt;
    return m;
}

bool scrivi_messaggio(int fd, std::span<const std::uint8_t> m) {
    std::vector<std::uint8_t> v;
    metti_stringa(v, m);
    return scrivi_tutto(fd, v.data(), v.size());
}

}  // namespace interno

using interno::leggi_messaggio;
using interno::scrivi_messaggio;

Esito<ClientAgent> ClientAgent::connetti(const std::string& percorso) {
    if (percorso.empty()) return ErroreSsh::agent("SSH_AUTH_SOCK non impostato: nessun agent raggiungibile");
    sockaddr_un indirizzo{};
    indirizzo.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero, which the copy below includes.
    if (percorso.size() >= sizeof indirizzo.sun_path) return ErroreSsh::agent("percorso dell'agent troppo lungo");
    std::memcpy(indirizzo.sun_path, percorso.c_str(), percorso.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return ErroreSsh::agent(std::strerror(errno));
    if (connect(fd, reinterpret_cast<sockaddr*>(&indirizzo), sizeof indirizzo) != 0) {
        // Saved before `close`, which may overwrite errno.
        const std::string motivo = std::strerror(errno);
        close(fd);
        return ErroreSsh::agent(percorso + ": " + motivo);
    }
    return ClientAgent(fd);
}

// The moved-from object is left with -1, so the descriptor is closed only once.
ClientAgent::ClientAgent(ClientAgent&& altro) noexcept : fd_(std::exchange(altro.fd_, -1)) {}

ClientAgent::~ClientAgent() {
    if (fd_ >= 0) close(fd_);
}

// Replies carry no identifier and are matched by order alone, so two threads must not use the same
// client at once.
std::optional<std::vector<std::uint8_t>> ClientAgent::richiesta(std::span<const std::uint8_t> messaggio) {
    if (!scrivi_messaggio(fd_, messaggio)) return std::nullopt;
    return leggi_messaggio(fd_);
}

Esito<std::vector<IdentitaAgent>> ClientAgent::identita() {
    const std::uint8_t domanda[] = {richiesta_identita};
    auto risposta = richiesta(domanda);
    if (!risposta) return ErroreSsh::agent("l'agent ha chiuso la connessione");
    if ((*risposta)[0] == agent_failure) return ErroreSsh::agent("l'agent ha rifiutato l'elenco delle chiavi");
    auto lista = decodifica_identita(*risposta);
    if (!lista) return ErroreSsh::agent("risposta dell'agent illeggibile");
    return std::move(*lista);
}

ProxyAgent::ProxyAgent(ClientAgent agente, std::vector<IdentitaAgent> offerte)
    : agente_(std::move(agente)), offerte_(std::move(offerte)) {
    int coppia[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, coppia) == 0) {
        nostro_ = coppia[0];
        loro_ = coppia[1];
        // Started last, once the descriptors and the members it uses are set. The thread holds
        // `this`, so the object must not move while it runs.
        thread_ = std::thread([this] { servi(); });
    }
}

ProxyAgent::~ProxyAgent() {
    // Shutting the socket down wakes the thread if it is blocked reading; closing comes after the
    // join, so the thread never uses a descriptor number that has been reused.
    if (nostro_ >= 0) shutdown(nostro_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (nostro_ >= 0) close(nostro_);
    if (loro_ >= 0) close(loro_);
}

// Ownership passes to the caller: the destructor no longer closes this end, and a second call
// returns -1.
int ProxyAgent::fd_per_libssh() { return std::exchange(loro_, -1); }

void ProxyAgent::servi() {
    while (auto m = leggi_messaggio(nostro_)) {
        std::vector<std::uint8_t> risposta;
        if ((*m)[0] == richiesta_identita) {
            risposta.push_back(risposta_identita);
            // Read once, so that the count and the key agree even if the choice changes meanwhile.
            // An index past the end offers nothing: with two keys, 2 yields an empty list.
            const auto i = scelta_.load();
            metti_u32(risposta, i < offerte_.size() ? 1 : 0);
            if (i < offerte_.size()) {
                metti_stringa(risposta, offerte_[i].blob);
                const auto& c = offerte_[i].commento;
                metti_stringa(risposta, {reinterpret_cast<const std::uint8_t*>(c.data()), c.size()});
            }
        } else if ((*m)[0] == richiesta_firma) {
            if (auto firmato = agente_.richiesta(*m)) risposta = std::move(*firmato);
        }
        // Unknown requests and a lost agent both end up here, so the peer gets a refusal instead
        // of waiting for a reply.
        if (risposta.empty()) risposta.push_back(agent_failure);
        if (!scrivi_messaggio(nostro_, risposta)) break;
    }
}

}  // namespace tessivar::ssh
