/*
 * Opens a serial device for exclusive use, makes its line raw and serves it through two
 * descriptors of one open file, one for each direction. `apri_porta` checks the settings, takes
 * the lock and configures the line before it builds a `PortaLinux`. Each read or write then waits
 * in `poll` for a bounded time and answers 0 when nothing could be moved, so the caller keeps the
 * loop and can stop between calls.
 */
#include "motori/seriale/porta.hpp"

#include "motori/runtime/descrittore.hpp"

#include <asm/termbits.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tessivar::seriale {

// Picks the largest unit not above the value and writes the rest as decimals: 1'500'000 ns gives
// "1.5ms". A negative duration counts as 0 and gives "0ns".
std::string durata_breve(std::chrono::nanoseconds durata) {
    const auto ns = std::max<std::int64_t>(durata.count(), 0);
    struct Unita {
        std::int64_t divisore;
        int cifre;
        const char* nome;
    };
    static constexpr Unita unita[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\u00b5s"}, {1, 0, "ns"}};
    for (const auto& u : unita) {
        if (ns < u.divisore && u.divisore != 1) continue;
        std::string testo = std::to_string(ns / u.divisore);
        if (const auto resto = ns % u.divisore; resto != 0) {
            std::string frazione = std::to_string(resto);
            // The leading zeros belong to the fraction: for 1'050'000'000 ns the rest prints as
            // 50000000, is padded to the nine digits 050000000 and, with its trailing zeros cut,
            // gives "1.05s".
            frazione.insert(0, std::size_t(u.cifre) - frazione.size(), '0');
            while (frazione.back() == '0') frazione.pop_back();
            testo += "." + frazione;
        }
        return testo + u.nome;
    }
    return "0ns";
}

ErroreSeriale ErroreSeriale::di(Tipo tipo, std::int64_t valore) {
    ErroreSeriale e;
    e.tipo = tipo;
    e.valore = valore;
    return e;
}

ErroreSeriale ErroreSeriale::di_sistema(Tipo tipo, int numero, std::string sistema, std::string percorso) {
    ErroreSeriale e;
    e.tipo = tipo;
    e.numero = numero;
    e.sistema = std::move(sistema);
    e.percorso = std::move(percorso);
    return e;
}

std::string ErroreSeriale::messaggio() const {
    const std::string configurazione = "configurazione seriale non valida: ";
    switch (tipo) {
    case Tipo::Velocita:
        return configurazione + "velocità " + std::to_string(valore) + " fuori da " + std::to_string(velocita_minima) +
               "\u2013" + std::to_string(velocita_massima);
    case Tipo::DatiStop: return configurazione + "5 bit di dati con 2 bit di stop non è supportato";
    case Tipo::DurataBreak:
        return configurazione + "durata del break " +
               durata_breve(std::chrono::nanoseconds(valore)) +
               " fuori dai limiti";
    case Tipo::Apertura: return percorso.empty() ? sistema : percorso + ": " + sistema;
    case Tipo::Linea: return sistema;
    case Tipo::Persa: return "porta persa: " + sistema;
    case Tipo::Scollegato: return "porta persa: dispositivo scollegato";
    case Tipo::Chiusa: break;
    }
    return "sessione chiusa";
}

EsitoSerialeVuoto verifica_impostazioni(const ImpostazioniSeriale& i) {
    if (i.velocita < velocita_minima || i.velocita > velocita_massima)
        return ErroreSeriale::di(ErroreSeriale::Tipo::Velocita, i.velocita);
    // `dati` is an index, from 0 for 5 bits to 3 for 8, and `imposta_linea` reads it the same way.
    if (i.dati == 0 && i.stop) return ErroreSeriale::di(ErroreSeriale::Tipo::DatiStop);
    return runtime::Vuoto{};
}

namespace {

using runtime::Descrittore;

std::string testo_errno(int numero) { return std::strerror(numero); }

// Waits at most the port bound for `eventi`; the revents, 0 on timeout, or -1 with errno.
int attendi_fd(int fd, short eventi) {
    pollfd p{fd, eventi, 0};
    const int n = ::poll(&p, 1, int(limite_porta.count()));
    if (n <= 0) return n;
    // A hang-up or an error also gives nonzero revents, so the caller goes on to `read` or `write`
    // and gets the actual result from there.
    return p.revents;
}

// `Attesa` marks the errors after which the same call may be tried again; the read and write loops
// of the link take other errors as the loss of the port.
ErroreIo errore_io(int numero) {
    const bool attesa = numero == EAGAIN || numero == EWOULDBLOCK || numero == EINTR || numero == ETIMEDOUT;
    return ErroreIo{attesa ? ErroreIo::Tipo::Attesa : ErroreIo::Tipo::Altro, testo_errno(numero), numero};
}

EsitoIo<runtime::Vuoto> linea_modem(int fd, unsigned long richiesta, int bit) {
    if (::ioctl(fd, richiesta, &bit) != 0) return errore_io(errno);
    return runtime::Vuoto{};
}

// Reading has its own mutex, so a read waiting in `poll` does not hold up writes. Line changes
// share the write mutex and therefore wait for a write in progress.
class PortaLinux final : public PortaSeriale {
public:
    PortaLinux(Descrittore lettura, Descrittore scrittura)
        : lettura_(std::move(lettura)), scrittura_(std::move(scrittura)) {}

    EsitoIo<std::size_t> leggi(std::span<std::uint8_t> buffer) override {
        std::lock_guard lock(mutex_lettura_);
        const int pronto = attendi_fd(lettura_.fd(), POLLIN);
        if (pronto < 0) {
            if (errno == EINTR) return std::size_t{0};
            return errore_io(errno);
        }
        if (pronto == 0) return std::size_t{0};
        const ssize_t n = ::read(lettura_.fd(), buffer.data(), buffer.size());
        if (n < 0) {
            auto e = errore_io(errno);
            if (e.tipo == ErroreIo::Tipo::Attesa) return std::size_t{0};
            return e;
        }
        // `poll` had reported the descriptor ready, so 0 bytes is taken as the device being gone;
        // a quiet line has already returned above. The buffer must not be empty, since its 0 would
        // look the same.
        if (n == 0) return ErroreIo{ErroreIo::Tipo::Scollegato, "dispositivo scollegato", 0};
        return std::size_t(n);
    }

    EsitoIo<std::size_t> scrivi(std::span<const std::uint8_t> byte) override {
        std::lock_guard lock(mutex_scrittura_);
        const int pronto = attendi_fd(scrittura_.fd(), POLLOUT);
        if (pronto < 0) {
            if (errno == EINTR) return std::size_t{0};
            return errore_io(errno);
        }
        if (pronto == 0) return std::size_t{0};
        const ssize_t n = ::write(scrittura_.fd(), byte.data(), byte.size());
        if (n < 0) {
            auto e = errore_io(errno);
            if (e.tipo == ErroreIo::Tipo::Attesa) return std::size_t{0};
            return e;
        }
        return std::size_t(n);
    }

    EsitoIo<runtime::Vuoto> imposta_dtr(bool livello) override {
        std::lock_guard lock(mutex_scrittura_);
        return linea_modem(scrittura_.fd(), livello ? TIOCMBIS : TIOCMBIC, TIOCM_DTR);
    }
    EsitoIo<runtime::Vuoto> imposta_rts(bool livello) override {
        std::lock_guard lock(mutex_scrittura_);
        return linea_modem(scrittura_.fd(), livello ? TIOCMBIS : TIOCMBIC, TIOCM_RTS);
    }
    EsitoIo<runtime::Vuoto> interruzione(bool attiva) override {
        std::lock_guard lock(mutex_scrittura_);
        if (::ioctl(scrittura_.fd(), attiva ? TIOCSBRK : TIOCCBRK) != 0) return errore_io(errno);
        return runtime::Vuoto{};
    }

private:
    std::mutex mutex_lettura_;
    Descrittore lettura_;
    std::mutex mutex_scrittura_;
    Descrittore scrittura_;
};

// Raw 8-bit line with the settings; the rate through BOTHER, so any rate the driver can make is accepted.
bool imposta_linea(int fd, const ImpostazioniSeriale& i) {
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0) return false;
    // These flags would change or swallow bytes, such as CR turned into NL, or XON and XOFF taken
    // as flow control. IXON and IXOFF come back below only when software flow control is asked
    // for.
    t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    t.c_oflag &= ~tcflag_t(OPOST);
    t.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // CBAUD has to be cleared before BOTHER goes in, because BOTHER is a value within that mask
    // and leftover bits would select another rate.
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CBAUD);
    static constexpr tcflag_t dimensioni[] = {CS5, CS6, CS7, CS8};
    // CLOCAL ignores the carrier line, so a device that does not drive it still works; CREAD turns
    // the receiver on.
    t.c_cflag |= dimensioni[i.dati & 3] | CREAD | CLOCAL | BOTHER;
    if (i.parita == 1) t.c_cflag |= PARENB;
    if (i.parita == 2) t.c_cflag |= PARENB | PARODD;
    if (i.stop) t.c_cflag |= CSTOPB;
    if (i.flusso == 1) t.c_cflag |= CRTSCTS;
    if (i.flusso == 2) t.c_iflag |= IXON | IXOFF;
    t.c_ispeed = i.velocita;
    t.c_ospeed = i.velocita;
    t.c_cc[VMIN] = 0;  // reads never wait in the driver: poll bounds them
    t.c_cc[VTIME] = 0;
    return ::ioctl(fd, TCSETS2, &t) == 0;
}

ErroreSeriale errore_porta(const std::string& percorso, int numero) {
    return ErroreSeriale::di_sistema(ErroreSeriale::Tipo::Apertura, numero, testo_errno(numero), percorso);
}

}  // namespace

runtime::Risultato<std::shared_ptr<PortaSeriale>, ErroreSeriale> apri_porta(const std::string& percorso,
                                                                             const ImpostazioniSeriale& impostazioni) {
    if (auto valide = verifica_impostazioni(impostazioni); !valide) return runtime::fallisce(valide.errore());
    // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the device from
    // becoming the process's controlling terminal.
    Descrittore lettura(::open(percorso.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (lettura.fd() < 0) return errore_porta(percorso, errno);
    // Another program holding the port is refused by the driver from here on; the lock also refuses a second
    // open by a privileged process, which the driver lets through.
    if (::flock(lettura.fd(), LOCK_EX | LOCK_NB) != 0)
        return errore_porta(percorso, errno == EWOULDBLOCK ? EBUSY : errno);
    // The settings are touched only once the lock is held, so an open refused by the lock leaves
    // the other holder's line as it was.
    if (::ioctl(lettura.fd(), TIOCEXCL) != 0 || !imposta_linea(lettura.fd(), impostazioni))
        return errore_porta(percorso, errno);
    (void)linea_modem(lettura.fd(), TIOCMBIS, TIOCM_DTR);  // a port without modem lines refuses; that is fine
    (void)linea_modem(lettura.fd(), TIOCMBIS, TIOCM_RTS);
    // The duplicate shares the open file, and with it the lock and the non-blocking mode; the lock
    // lasts until both descriptors are closed.
    Descrittore scrittura(::fcntl(lettura.fd(), F_DUPFD_CLOEXEC, 0));
    if (scrittura.fd() < 0) return errore_porta(percorso, errno);
    // Drops the input received up to now, some of it perhaps under the old settings, so that the
    // session does not begin with stale or garbled bytes.
    if (::ioctl(lettura.fd(), TCFLSH, TCIFLUSH) != 0) return errore_porta(percorso, errno);
    return std::shared_ptr<PortaSeriale>(std::make_shared<PortaLinux>(std::move(lettura), std::move(scrittura)));
}

}  // namespace tessivar::seriale
