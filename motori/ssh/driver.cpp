#include "motori/ssh/driver.hpp"

#include "motori/ssh/inoltri.hpp"

#include <libssh/server.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

namespace tessivar::ssh::interno {

namespace {
constexpr std::size_t buffer_lettura = 1 << 20;  // large reads keep libssh's receive window wide open
constexpr std::size_t blocco_relay = 256 * 1024;  // what a relay holds per direction before it stops reading
constexpr int letture_per_giro = 16;               // 64 KiB of libssh reads, then the pass forwards them
constexpr const char* descrizione_disconnessione = " ";
// A burst that wrote this much of a read buffer has the buffers' pages given back once the driver has been idle for
// `quiete_buffer`; a few keystrokes' echo is not worth the system call.
constexpr std::size_t scritti_da_rilasciare = 64 * 1024;
constexpr std::chrono::milliseconds quiete_buffer{100};
}  // namespace

SessioneLib::~SessioneLib() {
    if (evento) {
        if (sessione) ssh_event_remove_session(evento, sessione);
        ssh_event_free(evento);
    }
    // libssh closes the descriptor itself when the session still holds it (no disconnect came first): closing it
    // again here could close a descriptor another thread has just been given.
    if (sessione && fd >= 0 && ssh_get_fd(sessione) == fd) fd = -1;
    if (sessione) ssh_free(sessione);
    if (fd >= 0) close(fd);
}

Relay::~Relay() {
    if (canale) ssh_channel_free(canale);
    if (fd >= 0) close(fd);
}

CanaleTerm::~CanaleTerm() {
    for (auto& s : scritture)
        if (s.fatto) s.fatto(false);
    // libssh may keep the channel until the server's close comes: nothing must call back into this object then.
    ssh_channel libero = canale;
    lascia();
    if (libero) ssh_channel_free(libero);
}

std::unique_ptr<CanaleTerm> CanaleTerm::crea(SessioneLib& s) {
    std::unique_ptr<CanaleTerm> c(new CanaleTerm());
    c->canale = ssh_channel_new(s.sessione);
    if (!c->canale) return nullptr;
    ssh_callbacks_init(&c->ascolto_);
    c->ascolto_.userdata = c.get();
    c->ascolto_.channel_data_function = &CanaleTerm::arrivati;
    c->ascolto_.channel_exit_status_function = &CanaleTerm::uscito;
    // Installed before the channel is even opened, so that no byte arrives unnoted. It fails only without memory.
    if (ssh_set_channel_callbacks(c->canale, &c->ascolto_) != SSH_OK) {
        ssh_channel_free(std::exchange(c->canale, nullptr));
        return nullptr;
    }
    return c;
}

void CanaleTerm::lascia() {
    if (!canale) return;
    // Fails only when the callback is not on the channel, and then there is nothing to remove.
    [[maybe_unused]] const int tolto = ssh_remove_channel_callbacks(canale, &ascolto_);
    canale = nullptr;
}

int CanaleTerm::arrivati(ssh_session, ssh_channel, void* dati, std::uint32_t in_buffer, int flusso, void* io) {
    auto* c = static_cast<CanaleTerm*>(io);
    if (c->consegna_all_arrivo(flusso ? 1 : 0, static_cast<const std::uint8_t*>(dati), in_buffer))
        return static_cast<int>(in_buffer);  // libssh drops what was taken
    c->annota(flusso ? 1 : 0, in_buffer);
    return 0;  // every byte stays in libssh's buffer until read in its turn
}

// With nothing noted on either stream, the stream's buffer holds just the packet that has arrived: it goes to the
// output now, which is its turn.
bool CanaleTerm::consegna_all_arrivo(int flusso, const std::uint8_t* dati, std::size_t n) {
    if (!uscita.all_arrivo || !uscita.dati || finito || sospeso || !arrivi_.empty() || annotati_[flusso] != 0)
        return false;
    if (flusso == 1 && !uscita.errore_standard) return true;
    if (!uscita.dati(std::vector<std::uint8_t>(dati, dati + n))) sospeso = true;
    return true;
}

void CanaleTerm::uscito(ssh_session, ssh_channel, int stato, void* io) {
    // A later status replaces an earlier one. libssh hands the wire's u32 over as an int.
    static_cast<CanaleTerm*>(io)->stato_uscita = static_cast<std::uint32_t>(stato);
}

void CanaleTerm::annota(int flusso, std::size_t in_buffer) {
    // libssh passes the whole buffer of the stream: what it holds beyond the noted bytes has just arrived.
    if (in_buffer <= annotati_[flusso]) return;
    const std::size_t nuovi = in_buffer - annotati_[flusso];
    annotati_[flusso] = in_buffer;
    if (!arrivi_.empty() && arrivi_.back().flusso == flusso)
        arrivi_.back().byte += nuovi;
    else
        arrivi_.push_back({flusso, nuovi});
}

// Lets libssh take in what the socket holds (its callback notes it); false when nothing waits to be read.
bool CanaleTerm::raccogli(bool& errore) {
    for (int flusso = 0; flusso < 2; ++flusso) {
        const int pronti = ssh_channel_poll(canale, flusso);
        if (pronti == SSH_ERROR) errore = true;
        if (pronti > 0) annota(flusso, static_cast<std::size_t>(pronti));  // only bytes no callback saw, if any
    }
    return !errore && !arrivi_.empty();
}

// Hands over standard output and standard error in the order they arrived, a run at a time.
bool CanaleTerm::leggi(BufferLettura& buffer, bool& errore) {
    bool mosso = false;
    for (int giri = 0; giri < 64 && !sospeso && !errore; ++giri) {
        if (arrivi_.empty() && !raccogli(errore)) break;
        const auto [flusso, byte] = arrivi_.front();
        // Exactly the run when more of its stream came after it; otherwise the whole buffer, which is the size that
        // makes libssh widen the window early (the stream's buffer then holds just this run).
        const std::size_t chiesti = annotati_[flusso] > byte ? std::min(byte, buffer.size()) : buffer.size();
        const int n = ssh_channel_read(canale, buffer.data(), static_cast<std::uint32_t>(chiesti), flusso);
        if (n < 0) {
            errore = true;
            break;
        }
        if (n == 0) {
            // libssh holds less than was noted (it cannot: only these reads take bytes): the stream's notes are
            // dropped rather than left to block the other stream.
            std::erase_if(arrivi_, [f = flusso](const Tratto& t) { return t.flusso == f; });
            annotati_[flusso] = 0;
            break;
        }
        const auto letti = static_cast<std::size_t>(n);
        buffer.scritti(letti);
        annotati_[flusso] -= letti;
        if ((arrivi_.front().byte -= letti) == 0) arrivi_.pop_front();
        mosso = true;
        if (flusso == 1 && !uscita.errore_standard) continue;
        if (uscita.dati && !uscita.dati(std::vector<std::uint8_t>(buffer.data(), buffer.data() + n))) sospeso = true;
    }
    return mosso;
}

Albero::Albero() : buffer(buffer_lettura) {}

Albero::~Albero() {
    inoltri.reset();
    canali.clear();
    while (!sessioni.empty()) {
        sessioni.pop_back();
        if (!relay.empty() && relay.size() >= sessioni.size()) relay.pop_back();
    }
    relay.clear();
}

CanaleTerm* Albero::canale(std::uint64_t id) {
    for (auto& c : canali)
        if (c->id == id) return c.get();
    return nullptr;
}

bool Relay::servi(BufferLettura& buffer) {
    if (!canale) {
        if (fd_chiuso_in_scrittura) return false;
        chiudi_scrittura_fd();
        return true;
    }
    bool mosso = false;
    // channel -> socketpair
    if (inizio_verso_fd == verso_fd.size() && !fine_canale) {
        verso_fd.clear();
        inizio_verso_fd = 0;
        const int pronti = ssh_channel_poll(canale, 0);
        if (pronti > 0) {
            // The whole buffer: the size asked for is what makes libssh widen the window early.
            const int n = ssh_channel_read(canale, buffer.data(), static_cast<std::uint32_t>(buffer.size()), 0);
            if (n > 0) {
                buffer.scritti(static_cast<std::size_t>(n));
                verso_fd.assign(buffer.data(), buffer.data() + n);
            }
            if (n < 0) fine_canale = true;
            mosso = true;
        } else if (pronti == SSH_EOF || pronti == SSH_ERROR || ssh_channel_is_closed(canale)) {
            fine_canale = true;
            mosso = true;
        }
    }
    while (inizio_verso_fd < verso_fd.size()) {
        const ssize_t n = send(fd, verso_fd.data() + inizio_verso_fd, verso_fd.size() - inizio_verso_fd, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            // The socket side is gone: whatever more the channel brings has nowhere to go, so the copy ends here
            // rather than reading on until the far side closes.
            verso_fd.clear();
            inizio_verso_fd = 0;
            fine_fd = true;
            fine_canale = true;
            break;
        }
        inizio_verso_fd += static_cast<std::size_t>(n);
        mosso = true;
    }
    if (fine_canale && inizio_verso_fd == verso_fd.size() && !fd_chiuso_in_scrittura) {
        chiudi_scrittura_fd();
        mosso = true;
    }
    // socketpair -> channel
    if (inizio_verso_canale == verso_canale.size() && !fine_fd) {
        // Into the shared buffer first: sizing the vector up for every try would fill it with zeros each time.
        const ssize_t n = recv(fd, buffer.data(), std::min(buffer.size(), blocco_relay), MSG_DONTWAIT);
        if (n > 0) {
            buffer.scritti(static_cast<std::size_t>(n));
            verso_canale.assign(buffer.data(), buffer.data() + n);
            mosso = true;
        } else {
            verso_canale.clear();
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                fine_fd = true;
                mosso = true;
            }
        }
        inizio_verso_canale = 0;
    }
    if (!fine_canale && inizio_verso_canale < verso_canale.size()) {
        const std::uint32_t finestra = ssh_channel_window_size(canale);
        const auto quanto = std::min<std::size_t>(finestra, verso_canale.size() - inizio_verso_canale);
        if (quanto > 0) {
            const int n = ssh_channel_write(canale, verso_canale.data() + inizio_verso_canale,
                                            static_cast<std::uint32_t>(quanto));
            if (n > 0) {
                inizio_verso_canale += static_cast<std::size_t>(n);
                mosso = true;
            } else if (n == SSH_ERROR) {
                fine_canale = true;
            }
        }
    }
    if (fine_fd && inizio_verso_canale == verso_canale.size() && !eof_inviato && !fine_canale) {
        // A channel that cannot take the end of file is gone: the relay's channel side ends with it.
        if (ssh_channel_send_eof(canale) != SSH_OK) fine_canale = true;
        eof_inviato = true;
        mosso = true;
    }
    return mosso;
}

void Relay::chiudi_scrittura_fd() {
    // The inner session reads the end of its stream; a socket the other side already closed (ENOTCONN) needs none,
    // and any other failure leaves the socketpair unusable, which ends the relay's socket side.
    if (shutdown(fd, SHUT_WR) != 0 && errno != ENOTCONN) fine_fd = true;
    fd_chiuso_in_scrittura = true;
}

bool CanaleTerm::servi(BufferLettura& buffer) {
    if (finito || !canale) return false;
    bool errore = false;
    // Once the session is gone libssh has nothing more to give; reading then only spins.
    const bool sessione_finita = !ssh_is_connected(sessione->sessione);
    bool mosso = !sessione_finita && leggi(buffer, errore);
    while (!scritture.empty() && !errore && !sessione_finita && !ssh_channel_is_closed(canale)) {
        auto& s = scritture.front();
        const std::uint32_t finestra = ssh_channel_window_size(canale);
        const auto quanto = std::min<std::size_t>(finestra, s.byte.size() - s.fatti);
        if (quanto > 0) {
            const int n = ssh_channel_write(canale, s.byte.data() + s.fatti, static_cast<std::uint32_t>(quanto));
            if (n == SSH_ERROR) {
                errore = true;
                break;
            }
            s.fatti += static_cast<std::size_t>(std::max(n, 0));
            mosso = mosso || n > 0;
        }
        if (s.fatti < s.byte.size()) break;
        if (s.fatto) s.fatto(true);
        if (s.restituisci) s.restituisci(std::move(s.byte));
        scritture.pop_front();
        mosso = true;
    }
    // A paused channel keeps what libssh still holds for it: it ends only once resumed and drained.
    if (errore || sessione_finita || (!sospeso && ssh_channel_is_closed(canale) && ssh_channel_poll(canale, 0) <= 0 &&
                                      ssh_channel_poll(canale, 1) <= 0)) {
        termina();
        mosso = true;
    }
    return mosso;
}

void CanaleTerm::termina(bool con_stato) {
    if (finito) return;
    finito = true;
    const auto codice = con_stato ? stato_uscita : std::nullopt;
    for (auto& s : scritture)
        if (s.fatto) s.fatto(false);
    scritture.clear();
    if (uscita.fine) uscita.fine(codice);
}

void Albero::disconnetti(std::size_t indice, bool con_messaggio) {
    auto& s = *sessioni[indice];
    if (inoltri) inoltri->disconnetti(s);
    for (auto& c : canali)
        if (c->sessione == &s) {
            c->termina();
            c->lascia();
        }
    if (indice < relay.size()) {
        relay[indice]->canale = nullptr;
        relay[indice]->fine_canale = true;
    }
    if (con_messaggio && ssh_is_connected(s.sessione)) {
        // The description goes out as one space: libssh 0.10 replaces an empty or missing one with "Bye Bye" and
        // offers no way to send an empty string, so this is the closest it allows. It fails only on a null session.
        if (ssh_session_set_disconnect_message(s.sessione, descrizione_disconnessione) != SSH_OK) return;
        ssh_disconnect(s.sessione);
    }
}

namespace {

// How long ago the kernel last received data on a TCP socket; nothing for other sockets (the relayed hops). This sees
// the server's answers even when libssh read them inside a call of ours before the loop's poll could notice.
std::optional<std::chrono::milliseconds> da_ultimi_dati(int fd) {
    tcp_info info{};
    socklen_t n = sizeof info;
    if (fd < 0 || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &n) != 0) return std::nullopt;
    return std::chrono::milliseconds(info.tcpi_last_data_recv);
}

}  // namespace

bool Albero::servi_keepalive(SessioneLib& s, Istante adesso) {
    if (const auto fa = da_ultimi_dati(s.fd); fa && adesso - *fa > s.ultimo_ricevuto) {
        s.ultimo_ricevuto = adesso - *fa;
        s.senza_risposta = 0;
    }
    if (adesso - s.ultimo_ricevuto < s.keepalive_intervallo) return false;
    s.ultimo_ricevuto = adesso;
    // A silent server, or a keep-alive that cannot be sent: cut the socket, libssh then ends the session and every
    // channel travelling in it. A socket already cut (ENOTCONN) is what was wanted.
    if (++s.senza_risposta > s.keepalive_massimo || ssh_send_keepalive(s.sessione) != SSH_OK) {
        if (shutdown(s.fd, SHUT_RDWR) != 0 && errno != ENOTCONN && s.fd >= 0) ssh_silent_disconnect(s.sessione);
        return true;
    }
    return true;
}

bool Albero::servi(Istante adesso) {
    bool mosso = false;
    for (auto& s : sessioni) {
        if (!s->evento || s->occupata) continue;
        // libssh may read the socket here, before the loop's own poll could see the bytes: whatever is waiting
        // now counts as an answer for the keep-alive.
        if (pollfd p{s->fd, POLLIN, 0}; s->fd >= 0 && poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
            s->ultimo_ricevuto = adesso;
            s->senza_risposta = 0;
        }
        // libssh reads the socket a few KiB per poll: take what is already there in one pass, so that the rest of
        // the pass (relays, channels, forwards and their system calls) is paid once per batch, not once per read.
        // A failed poll ends the batch and leaves the session in its error state: ssh_is_connected then answers
        // false and every channel in it ends with the session, which is how the failure is reported.
        for (int giri = 0; giri < letture_per_giro && ssh_event_dopoll(s->evento, 0) == SSH_OK; ++giri) {
        }
        if (ssh_is_connected(s->sessione)) mosso = servi_keepalive(*s, adesso) || mosso;
    }
    for (auto& r : relay) mosso = r->servi(buffer) || mosso;
    if (inoltri) mosso = inoltri->servi(adesso) || mosso;
    for (auto& c : canali) mosso = c->servi(buffer) || mosso;
    std::erase_if(canali, [](const auto& c) { return c->finito; });
    return mosso;
}

std::size_t Albero::scritti_nei_buffer() {
    auto* copie = inoltri ? inoltri->buffer() : nullptr;
    return std::max(buffer.scritti(), copie ? copie->scritti() : 0);
}

void Albero::rilascia_buffer() {
    buffer.rilascia();
    if (auto* copie = inoltri ? inoltri->buffer() : nullptr) copie->rilascia();
}

void Albero::descrittori(std::vector<pollfd>& fds, std::optional<Istante>& sveglia) const {
    for (const auto& s : sessioni) {
        if (s->fd < 0 || (!s->evento && !s->occupata)) continue;
        if (!s->occupata && !ssh_is_connected(s->sessione)) continue;  // a dead session would only hang up again
        short eventi = POLLIN;
        if (ssh_get_poll_flags(s->sessione) & SSH_WRITE_PENDING) eventi |= POLLOUT;
        fds.push_back({s->fd, eventi, 0});
        if (s->evento && !s->occupata) {
            const auto prossimo = s->ultimo_ricevuto + s->keepalive_intervallo;
            if (!sveglia || prossimo < *sveglia) sveglia = prossimo;
        }
    }
    for (const auto& r : relay) {
        short eventi = 0;
        if (r->inizio_verso_canale == r->verso_canale.size() && !r->fine_fd) eventi |= POLLIN;
        if (r->inizio_verso_fd < r->verso_fd.size()) eventi |= POLLOUT;
        if (eventi) fds.push_back({r->fd, eventi, 0});
    }
    if (inoltri) inoltri->descrittori(fds, sveglia);
}

std::shared_ptr<Driver> Driver::avvia() {
    std::shared_ptr<Driver> d(new Driver());
    d->thread_ = std::thread([stato = d->stato_] { ciclo(stato); });
    return d;
}

Driver::Stato::Stato() {
    eventfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (eventfd < 0) throw std::runtime_error("eventfd failed");
}

Driver::Stato::~Stato() { close(eventfd); }

void Driver::Stato::sveglia() {
    const std::uint64_t uno = 1;
    // A full counter (never reached: the thread reads it on every turn) still leaves the thread awake.
    [[maybe_unused]] auto n = write(eventfd, &uno, sizeof uno);
}

Driver::Driver() : stato_(std::make_shared<Stato>()) {}

Driver::~Driver() {
    stato_->fermato = true;
    stato_->sveglia();
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();  // the thread holds its own reference to the state it reads
        else
            thread_.join();
    }
}

void Driver::accoda(std::unique_ptr<Operazione> operazione) {
    {
        std::lock_guard lock(stato_->mutex);
        stato_->in_arrivo.push_back(std::move(operazione));
    }
    stato_->sveglia();
}

void Driver::sveglia() { stato_->sveglia(); }

void Driver::ciclo(const std::shared_ptr<Stato>& stato) {
    auto albero = std::make_unique<Albero>();
    std::vector<std::unique_ptr<Operazione>> attive;
    std::vector<pollfd> fds;
    bool mosso = true;
    while (!stato->fermato) {
        {
            std::lock_guard lock(stato->mutex);
            for (auto& o : stato->in_arrivo) attive.push_back(std::move(o));
            stato->in_arrivo.clear();
        }
        const auto adesso = std::chrono::steady_clock::now();
        mosso = albero->servi(adesso) || mosso;
        for (auto it = attive.begin(); it != attive.end();) {
            if ((*it)->avanza(*albero, adesso)) {
                it = attive.erase(it);
                mosso = true;
            } else {
                ++it;
            }
        }
        fds.clear();
        fds.push_back({stato->eventfd, POLLIN, 0});
        std::optional<Istante> sveglia;
        albero->descrittori(fds, sveglia);
        for (const auto& o : attive)
            if (auto s = o->scadenza(); s && (!sveglia || *s < *sveglia)) sveglia = *s;
        int attesa = -1;
        if (mosso) {
            attesa = 0;
        } else if (sveglia) {
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*sveglia - std::chrono::steady_clock::now());
            attesa = static_cast<int>(std::clamp<long long>(ms.count(), 0, 60'000));
        }
        const bool rilascio = !mosso && albero->scritti_nei_buffer() >= scritti_da_rilasciare &&
                              (attesa < 0 || attesa >= quiete_buffer.count());
        if (rilascio) attesa = static_cast<int>(quiete_buffer.count());
        mosso = false;
        const int pronti = poll(fds.data(), fds.size(), attesa);
        if (pronti < 0 && errno != EINTR) break;
        if (pronti == 0 && rilascio) albero->rilascia_buffer();
        if (fds[0].revents & POLLIN) {
            std::uint64_t valore;
            [[maybe_unused]] auto n = read(stato->eventfd, &valore, sizeof valore);
            mosso = true;
        }
        const auto dopo = std::chrono::steady_clock::now();
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            mosso = true;
            for (auto& s : albero->sessioni)
                if (s->fd == fds[i].fd && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                    s->ultimo_ricevuto = dopo;
                    s->senza_risposta = 0;
                }
        }
    }
    attive.clear();
    albero.reset();
}

}  // namespace tessivar::ssh::interno
