/*
 * Runs SFTP requests over one channel by splitting the work between the callers' coroutines and
 * two callbacks held by the channel. A request gets an id and a waiting slot in the shared state,
 * then its bytes go to the channel; incoming bytes are cut into packets, matched to a slot by id,
 * and the slot's notifier wakes whoever waits. The shared state sits behind one mutex, and
 * notifiers are fired after that mutex is released. Opening must run in order: channel, version
 * exchange, the caller's time-out, then the limits query. Once the session has ended, new requests
 * fail at once with the stored error.
 */
#include "motori/ssh/sftp_client.hpp"

#include "motori/runtime/attese.hpp"
#include "motori/ssh/sftp_canale.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>

namespace tessivar::ssh {

namespace asio = boost::asio;
using Orologio = std::chrono::steady_clock;

namespace {
// The largest packet we accept from a server: replies to our requests stay far below (a READ asks at most 256 KiB).
constexpr std::size_t massimo_pacchetto = 1 << 20;
constexpr std::chrono::seconds scadenza_versione{10};  // the version exchange, on every session

// A reply of kind T; the server's STATUS as its error; any other kind as unexpected.
template <class T>
RisultatoSftp<T> risposta_di(RisultatoSftp<sftp::Risposta> r) {
    if (!r) return r.errore();
    // Even a STATUS whose code is OK becomes an error here, because the caller asked for a reply
    // that carries data. `chiedi_ok` therefore reads its reply without this helper.
    if (auto* s = std::get_if<sftp::RispostaStato>(&*r)) return ErroreSftp::stato(*s);
    auto* v = std::get_if<T>(&*r);
    if (!v) return ErroreSftp::di(ErroreSftp::Tipo::Inatteso);
    return std::move(*v);
}
}  // namespace

namespace interno {

// One request's slot, held both by the caller and by the table of pending requests. The table
// drops its reference when the reply arrives or the request is given up; the caller's own
// reference keeps the outcome readable after that.
struct Attesa {
    std::uint32_t id = 0;
    std::optional<RisultatoSftp<sftp::Risposta>> esito;  // under StatoClient::mutex
    std::shared_ptr<runtime::Notifica> avviso;
    Orologio::time_point inizio;  // when it was handed to the channel
};

// Shared by the client object and the channel's callbacks, so it can outlive the client while the
// channel still holds its output. `driver` and `canale` are set once in `apri`, before the first
// packet is written.
struct StatoClient {
    std::mutex mutex;
    sftp::LettorePacchetti lettore{massimo_pacchetto};
    std::unordered_map<std::uint32_t, std::shared_ptr<Attesa>> attese;
    // Kept apart from `attese` because VERSION carries no request id to look up. It is set just
    // before INIT is written and cleared by the first packet or by the end of the session.
    std::shared_ptr<Attesa> attesa_versione;
    std::optional<sftp::Versione> versione;
    std::optional<ErroreSftp> fine;  // the session has ended: every later request fails with this
    std::uint32_t prossimo_id = 1;
    std::uint64_t handle_aperti = 0;
    // Starts at the version exchange's limit; `apri` replaces it with the caller's value once that
    // exchange has succeeded.
    std::chrono::seconds scadenza{scadenza_versione};
    Orologio::time_point ultimo_arrivo{};  // the channel's last incoming bytes
    // Weak: this state lives in the channel's output on the driver thread, which must not keep its driver alive.
    std::weak_ptr<Driver> driver;
    std::uint64_t canale = 0;
    bool terminato = false;

    // Called with the mutex held; the notifiers to wake once it is released.
    void completa(const std::shared_ptr<Attesa>& a, RisultatoSftp<sftp::Risposta> esito,
                  std::vector<std::shared_ptr<runtime::Notifica>>& avvisi) {
        // The first outcome wins: a request can be settled by its reply, by the channel's end or
        // by a failed hand-over, and a later one must neither overwrite the result nor wake the
        // waiter again.
        if (a->esito) return;
        a->esito = std::move(esito);
        avvisi.push_back(a->avviso);
    }
    // Fails whatever is still pending and blocks new requests. The first cause is kept: if
    // unreadable framing ends the session and the channel then closes, later requests still report
    // the framing error, not "session closed".
    void chiudi_tutto(const ErroreSftp& e, std::vector<std::shared_ptr<runtime::Notifica>>& avvisi) {
        if (!fine) fine = e;
        for (auto& [id, a] : attese) completa(a, e, avvisi);
        attese.clear();
        if (attesa_versione) completa(std::exchange(attesa_versione, nullptr), e, avvisi);
    }
    void smista(sftp::Pacchetto p, std::vector<std::shared_ptr<runtime::Notifica>>& avvisi);
};

// Routes one whole packet to its waiter; runs with the mutex held, on behalf of the channel's
// output callback.
void StatoClient::smista(sftp::Pacchetto p, std::vector<std::shared_ptr<runtime::Notifica>>& avvisi) {
    if (attesa_versione) {
        // The first packet of a session answers INIT: anything but VERSION there is a broken server.
        auto a = std::exchange(attesa_versione, nullptr);
        if (p.tipo != sftp::VERSION) {
            completa(a, ErroreSftp::di(ErroreSftp::Tipo::Inatteso), avvisi);
            chiudi_tutto(ErroreSftp::di(ErroreSftp::Tipo::Inatteso), avvisi);
            return;
        }
        versione = sftp::leggi_versione(p);
        // VERSION has no counterpart among the replies, so an empty extended reply merely signals
        // success; `scambia_versioni` reads the real content from `versione`.
        if (versione)
            completa(a, sftp::Risposta(sftp::RispostaEstesa{}), avvisi);
        else
            completa(a, ErroreSftp::di(ErroreSftp::Tipo::Altro, "Bad message"), avvisi);
        return;
    }
    if (p.tipo == sftp::VERSION) return;  // a second one: nobody asked
    if (p.corpo.size() < 4) return;  // no request id: nobody to give it to
    sftp::Lettore l(p.corpo.data(), 4);
    // The size check above guarantees four bytes, so the optional holds a value.
    const auto id = *l.u32();
    const auto it = attese.find(id);
    if (it == attese.end()) return;  // a request given up (time-out, abandoned), or an id we never sent
    auto a = it->second;
    // The slot leaves the table before the packet is parsed, so a malformed reply still settles
    // its request, with "Bad message", instead of leaving it to time out. The pointer was copied
    // first because erasing invalidates the iterator.
    attese.erase(it);
    auto risposta = sftp::leggi_risposta(std::move(p));
    if (risposta)
        completa(a, std::move(risposta->second), avvisi);
    else
        completa(a, ErroreSftp::di(ErroreSftp::Tipo::Altro, "Bad message"), avvisi);
}

}  // namespace interno

std::string nome_stato(std::uint32_t codice) {
    static constexpr std::array<const char*, 9> nomi = {"Ok",      "Eof",          "No such file",
                                                        "Permission denied", "Failure", "Bad message",
                                                        "No connection",     "Connection lost",
                                                        "Operation unsupported"};
    // The code is the index: 2 gives "No such file", while 9 is past the end and gives "Unknown
    // error 9".
    if (codice < nomi.size()) return nomi[codice];
    return "Unknown error " + std::to_string(codice);
}

std::string testo(const ErroreSftp& e) {
    using T = ErroreSftp::Tipo;
    // A STATUS with code 3 and message "denied" reads "Permission denied: denied". The switch has
    // no default, so the return after it covers a value outside the enumeration.
    switch (e.tipo) {
        case T::Stato: return nome_stato(e.codice) + ": " + e.testo;
        case T::Timeout: return "Timeout";
        case T::Inatteso: return "Unexpected packet";
        case T::Limite: return "Limit exceeded: " + e.testo;
        case T::Chiusa: return "session closed";
        case T::Trasporto: return "I/O: " + e.testo;
        case T::Altro: return e.testo;
    }
    return e.testo;
}

ErroreSsh errore_sftp(const ErroreSftp& e) {
    return ErroreSsh::connessione(testo(e));
}

ErroreSsh errore_io(const std::error_code& e) {
    // The number is appended just for the two categories whose values are operating system or
    // errno codes; on Linux, ENOENT gives "No such file or directory (os error 2)". Other
    // categories number their errors in their own way.
    if (e.category() == std::system_category() || e.category() == std::generic_category())
        return ErroreSsh::connessione(e.message() + " (os error " + std::to_string(e.value()) + ")");
    return ErroreSsh::connessione(e.message());
}

asio::awaitable<Esito<std::shared_ptr<ClientSftp>>> ClientSftp::apri(const SessioneSsh& ssh,
                                                                    std::chrono::seconds scadenza) {
    auto stato = std::make_shared<interno::StatoClient>();
    // The callbacks hold the shared state and not the client, so an open channel does not keep the
    // client alive and its destructor can still end the session.
    UscitaCanale uscita{[stato](std::vector<std::uint8_t> byte) {
                            std::vector<std::shared_ptr<runtime::Notifica>> avvisi;
                            {
                                std::lock_guard lock(stato->mutex);
                                // Any bytes count, even part of a packet or a reply to another
                                // request, so one arrival moves the deadline of all requests in
                                // flight.
                                stato->ultimo_arrivo = Orologio::now();
                                // A chunk may hold a fraction of a packet or several: the reader
                                // keeps what is incomplete, and the loop hands on the whole ones.
                                // The error is looked at afterwards, so packets completed before
                                // the broken point still reach their waiters.
                                stato->lettore.aggiungi(byte.data(), byte.size());
                                while (auto p = stato->lettore.prossimo()) stato->smista(std::move(*p), avvisi);
                                if (const auto& e = stato->lettore.errore())
                                    stato->chiudi_tutto(ErroreSftp::di(ErroreSftp::Tipo::Altro, *e), avvisi);
                            }
                            // Woken waiters take the same mutex to fetch their outcome, so they
                            // are notified after it has been released.
                            for (auto& a : avvisi) a->notifica_uno();
                            return true;  // replies are bounded by the requests we keep in flight
                        },
                        [stato](std::optional<std::uint32_t>) {
                            std::vector<std::shared_ptr<runtime::Notifica>> avvisi;
                            {
                                std::lock_guard lock(stato->mutex);
                                // Requests already answered are untouched; those still pending
                                // fail now rather than at their deadline.
                                stato->chiudi_tutto(ErroreSftp::di(ErroreSftp::Tipo::Chiusa), avvisi);
                            }
                            for (auto& a : avvisi) a->notifica_uno();
                        }};
    auto apertura = interno::apri_canale_sottosistema(ssh.driver(), ssh.numero_salti(), "sftp", std::move(uscita));
    auto canale = co_await std::move(apertura);
    if (!canale) co_return canale.errore();
    stato->driver = ssh.driver();
    stato->canale = *canale;
    // The constructor is private, so `make_shared` cannot reach it. From here on, each early
    // return destroys the client, whose destructor closes the channel just opened.
    std::shared_ptr<ClientSftp> client(new ClientSftp());
    client->stato_ = stato;
    auto versioni = client->scambia_versioni();
    auto scambio = co_await std::move(versioni);
    if (!scambio) co_return errore_sftp(scambio.errore());
    {
        std::lock_guard lock(stato->mutex);
        stato->scadenza = scadenza;
    }
    if (client->estensione("limits@openssh.com")) {
        auto domanda = client->chiedi_limiti();
        auto limiti = co_await std::move(domanda);
        // A server that advertises the extension but does not answer it properly makes the whole
        // opening fail, instead of leaving a client without limits.
        if (!limiti) co_return errore_sftp(limiti.errore());
    }
    co_return client;
}

ClientSftp::~ClientSftp() { termina(); }

void ClientSftp::ricicla(std::vector<std::uint8_t> buffer) {
    // The packet reader is also used by the output callback on the driver thread, hence the lock.
    std::lock_guard lock(stato_->mutex);
    stato_->lettore.ricicla(std::move(buffer));
}

void ClientSftp::termina() {
    {
        std::lock_guard lock(stato_->mutex);
        // Makes a second call harmless, such as the destructor's after an explicit end. The
        // channel is ended outside the lock because its closing callback takes the same mutex.
        if (stato_->terminato) return;
        stato_->terminato = true;
    }
    if (auto driver = stato_->driver.lock()) interno::termina_canale(driver, stato_->canale);
}

bool ClientSftp::estensione(std::string_view nome) const {
    // The first entry with this name decides, even if a later duplicate has another value.
    for (const auto& [n, v] : estensioni_)
        if (n == nome) return v == "1";
    return false;
}

asio::awaitable<RisultatoVuoto> ClientSftp::scambia_versioni() {
    auto a = std::make_shared<interno::Attesa>();
    a->avviso = std::make_shared<runtime::Notifica>();
    a->inizio = Orologio::now();
    {
        std::lock_guard lock(stato_->mutex);
        // Registered before INIT is written, since the answer could otherwise arrive with no slot
        // to receive it.
        stato_->attesa_versione = a;
    }
    auto driver = stato_->driver.lock();
    if (!driver) co_return ErroreSftp::di(ErroreSftp::Tipo::Chiusa);
    auto scrittura = interno::scrivi_canale(std::move(driver), stato_->canale, sftp::pacchetto_init());
    const bool scritto = co_await std::move(scrittura);
    if (!scritto) co_return ErroreSftp::di(ErroreSftp::Tipo::Chiusa);
    auto attesa = attendi(a);
    auto esito = co_await std::move(attesa);
    if (!esito) co_return esito.errore();
    // Taken after the last suspension, so the mutex is not held across a `co_await`. The
    // extensions are then copied into the client, where `estensione` reads them without locking.
    std::lock_guard lock(stato_->mutex);
    if (!stato_->versione) co_return ErroreSftp::di(ErroreSftp::Tipo::Inatteso);
    estensioni_ = stato_->versione->estensioni;
    co_return std::monostate{};
}

asio::awaitable<RisultatoVuoto> ClientSftp::chiedi_limiti() {
    auto richiesta = richiedi(sftp::EXTENDED, [](sftp::Costruttore& c) { c.stringa("limits@openssh.com"); });
    auto r = co_await std::move(richiesta);
    auto estesa = risposta_di<sftp::RispostaEstesa>(std::move(r));
    if (!estesa) co_return estesa.errore();
    const auto valori = sftp::leggi_limiti(estesa->dati);
    if (!valori) co_return ErroreSftp::di(ErroreSftp::Tipo::Altro, "Bad message");
    // Zero means that the server states no limit. Values 34000, 0, 0, 100 give a packet limit of
    // 34000, no read or write limit, and at most 100 handles; the order is that of the fields of
    // `LimitiSftp`.
    auto presente = [](std::uint64_t v) { return v ? std::optional<std::uint64_t>(v) : std::nullopt; };
    limiti_ = {presente((*valori)[0]), presente((*valori)[1]), presente((*valori)[2]), presente((*valori)[3])};
    co_return std::monostate{};
}

RisultatoSftp<std::pair<ClientSftp::InVolo, std::vector<std::uint8_t>>> ClientSftp::prepara(
    std::uint8_t tipo, const Corpo& corpo, std::shared_ptr<runtime::Notifica> avviso) {
    auto a = std::make_shared<interno::Attesa>();
    a->avviso = avviso ? std::move(avviso) : std::make_shared<runtime::Notifica>();
    std::lock_guard lock(stato_->mutex);
    // Checked under the same lock as the registration: a slot added after `chiudi_tutto` has run
    // would have nobody to fail it and would wait out its full time.
    if (stato_->fine) return *stato_->fine;
    a->id = stato_->prossimo_id++;
    sftp::Costruttore c(tipo, a->id);
    // The callback runs with the mutex held, and the mutex is not recursive, so it must do no more
    // than fill the packet and must not call back into this client.
    corpo(c);
    // Refused before the slot is registered, so there is nothing to undo; the id is simply
    // skipped.
    if (limiti_.pacchetto && c.dimensione() > *limiti_.pacchetto)
        return ErroreSftp::di(ErroreSftp::Tipo::Limite, "packet exceeds server limit");
    auto pacchetto = std::move(c).finisci();
    a->inizio = Orologio::now();
    stato_->attese.emplace(a->id, a);
    return std::pair{std::move(a), std::move(pacchetto)};
}

asio::awaitable<RisultatoSftp<ClientSftp::InVolo>> ClientSftp::invia(std::uint8_t tipo, Corpo corpo,
                                                                    std::shared_ptr<runtime::Notifica> avviso) {
    auto pronta = prepara(tipo, corpo, std::move(avviso));
    if (!pronta) co_return pronta.errore();
    auto [a, pacchetto] = std::move(*pronta);
    auto driver = stato_->driver.lock();
    bool scritto = false;
    if (driver) {
        auto scrittura = interno::scrivi_canale(std::move(driver), stato_->canale, std::move(pacchetto));
        scritto = co_await std::move(scrittura);
    }
    // Covers both a driver that is gone and a write that failed. The slot was registered by
    // `prepara`, so it has to be withdrawn here.
    if (!scritto) {
        std::lock_guard lock(stato_->mutex);
        stato_->attese.erase(a->id);
        co_return ErroreSftp::di(ErroreSftp::Tipo::Chiusa);
    }
    co_return a;
}

// Unlike `invia`, this is no coroutine: the packet is built and queued before it returns, and an
// error returned here means that no slot stays registered.
RisultatoSftp<ClientSftp::InVolo> ClientSftp::accoda(std::uint8_t tipo, const Corpo& corpo) {
    auto pronta = prepara(tipo, corpo, nullptr);
    if (!pronta) return pronta.errore();
    auto [a, pacchetto] = std::move(*pronta);
    return consegna(std::move(a), std::move(pacchetto));
}

// The fixed fields add up to 25 bytes, so a 4-byte handle needs 29. This sum must match the fields
// that `accoda_scrittura` writes.
std::size_t ClientSftp::testa_scrittura(std::string_view handle) {
    // length, type, id, the handle as a string, offset, the data's length
    return 4 + 1 + 4 + 4 + handle.size() + 8 + 4;
}

RisultatoSftp<ClientSftp::InVolo> ClientSftp::accoda_scrittura(std::string_view handle, std::uint64_t offset,
                                                               std::vector<std::uint8_t> pacchetto,
                                                               std::shared_ptr<runtime::Notifica> avviso,
                                                               std::function<void(std::vector<std::uint8_t>)> restituisci) {
    const std::size_t testa = testa_scrittura(handle);
    if (pacchetto.size() < testa) return ErroreSftp::di(ErroreSftp::Tipo::Altro, "WRITE without room for its head");
    // With a 4-byte handle, a buffer of 32797 bytes carries 32797 - 29 = 32768 bytes of data.
    const std::size_t dati = pacchetto.size() - testa;
    auto a = std::make_shared<interno::Attesa>();
    a->avviso = avviso ? std::move(avviso) : std::make_shared<runtime::Notifica>();
    {
        std::lock_guard lock(stato_->mutex);
        if (stato_->fine) return *stato_->fine;
        if (limiti_.pacchetto && pacchetto.size() > *limiti_.pacchetto)
            return ErroreSftp::di(ErroreSftp::Tipo::Limite, "packet exceeds server limit");
        a->id = stato_->prossimo_id++;
        sftp::Costruttore c(sftp::WRITE, a->id);
        c.stringa(handle).u64(offset).u32(static_cast<std::uint32_t>(dati));
        // The data is not in the builder, so its size is passed in for the length field, which
        // must cover it: 29 - 4 + 32768 = 32793 in the example above, as the field does not count
        // itself.
        const auto intestazione = std::move(c).finisci(dati);
        // Overwrites the space the caller reserved. The head must be exactly `testa` bytes long:
        // longer would destroy data, shorter would leave stray bytes between head and data.
        std::copy(intestazione.begin(), intestazione.end(), pacchetto.begin());
        a->inizio = Orologio::now();
        stato_->attese.emplace(a->id, a);
    }
    // On the error returns above, the buffer is dropped without a call to `restituisci`.
    return consegna(std::move(a), std::move(pacchetto), std::move(restituisci));
}

RisultatoSftp<ClientSftp::InVolo> ClientSftp::consegna(InVolo a, std::vector<std::uint8_t> pacchetto,
                                                       std::function<void(std::vector<std::uint8_t>)> restituisci) {
    auto driver = stato_->driver.lock();
    if (!driver) {
        std::lock_guard lock(stato_->mutex);
        stato_->attese.erase(a->id);
        return ErroreSftp::di(ErroreSftp::Tipo::Chiusa);
    }
    interno::accoda_canale(driver, stato_->canale, std::move(pacchetto),
                           [stato = std::weak_ptr<interno::StatoClient>(stato_), a](bool preso) {
                               auto s = stato.lock();
                               // Bytes that were taken need nothing more here: the reply, the
                               // channel's end or the deadline settles the request.
                               if (preso || !s) return;
                               std::vector<std::shared_ptr<runtime::Notifica>> avvisi;
                               {
                                   std::lock_guard lock(s->mutex);
                                   s->attese.erase(a->id);
                                   // Does nothing if the channel's closing callback has already
                                   // failed this request, so the waiter is woken once.
                                   s->completa(a, ErroreSftp::di(ErroreSftp::Tipo::Chiusa), avvisi);
                               }
                               for (auto& n : avvisi) n->notifica_uno();
                           },
                           std::move(restituisci));
    return a;
}

std::optional<RisultatoSftp<sftp::Risposta>> ClientSftp::prendi_se_pronta(const InVolo& a) {
    std::lock_guard lock(stato_->mutex);
    // An outcome that has arrived wins even when the deadline has passed. It is moved out, so it
    // can be taken once; asking again for the same request finds it empty and ends in a time-out.
    if (a->esito) return std::move(*std::exchange(a->esito, std::nullopt));
    // Sent at second 0 with a time-out of 10 and last bytes at second 8, a request expires at 18.
    // Before any bytes have arrived, the sending time decides.
    if (Orologio::now() < std::max(a->inizio, stato_->ultimo_arrivo) + stato_->scadenza) return std::nullopt;
    // With the id gone from the table, a reply that comes late is discarded by `smista`.
    stato_->attese.erase(a->id);
    return RisultatoSftp<sftp::Risposta>(ErroreSftp::di(ErroreSftp::Tipo::Timeout));
}

Orologio::time_point ClientSftp::scadenza(const InVolo& a) const {
    std::lock_guard lock(stato_->mutex);
    return std::max(a->inizio, stato_->ultimo_arrivo) + stato_->scadenza;
}

asio::awaitable<RisultatoSftp<sftp::Risposta>> ClientSftp::attendi(InVolo a) {
    // Waking up proves nothing: the notifier may be shared with other requests, or the deadline
    // may have moved while waiting. So the outcome of the timed wait is ignored, and each round
    // checks the slot and computes the remaining time afresh.
    for (;;) {
        if (auto pronta = prendi_se_pronta(a)) co_return std::move(*pronta);
        auto attesa = a->avviso->attendi();
        co_await runtime::con_scadenza(std::move(attesa), scadenza(a) - Orologio::now());
    }
}

// A STATUS reply counts as a success here whatever its code; the callers decide what it means for
// them.
asio::awaitable<RisultatoSftp<sftp::Risposta>> ClientSftp::richiedi(std::uint8_t tipo, Corpo corpo) {
    auto invio = invia(tipo, std::move(corpo));
    auto inviata = co_await std::move(invio);
    if (!inviata) co_return inviata.errore();
    auto attesa = attendi(*inviata);
    auto r = co_await std::move(attesa);
    co_return r;
}

asio::awaitable<RisultatoVuoto> ClientSftp::chiedi_ok(std::uint8_t tipo, Corpo corpo) {
    auto richiesta = richiedi(tipo, std::move(corpo));
    auto r = co_await std::move(richiesta);
    if (!r) co_return r.errore();
    auto* s = std::get_if<sftp::RispostaStato>(&*r);
    if (!s) co_return ErroreSftp::di(ErroreSftp::Tipo::Inatteso);
    if (s->codice != sftp::FX_OK) co_return ErroreSftp::stato(*s);
    co_return std::monostate{};
}

asio::awaitable<RisultatoSftp<sftp::Attributi>> ClientSftp::chiedi_attributi(std::uint8_t tipo,
                                                                             std::string percorso) {
    // Capturing by reference is sound because `percorso` lives in this coroutine's frame, which
    // stays suspended until the request is over.
    auto richiesta = richiedi(tipo, [&](sftp::Costruttore& c) { c.stringa(percorso); });
    auto r = co_await std::move(richiesta);
    auto a = risposta_di<sftp::RispostaAttributi>(std::move(r));
    if (!a) co_return a.errore();
    co_return std::move(a->attributi);
}

asio::awaitable<RisultatoSftp<std::vector<sftp::VoceNome>>> ClientSftp::realpath(std::string percorso) {
    auto richiesta = richiedi(sftp::REALPATH, [&](sftp::Costruttore& c) { c.stringa(percorso); });
    auto r = co_await std::move(richiesta);
    auto n = risposta_di<sftp::RispostaNome>(std::move(r));
    if (!n) co_return n.errore();
    // The list is passed on as it came, possibly empty or with several names; choosing one is up
    // to the caller.
    co_return std::move(n->voci);
}

asio::awaitable<RisultatoSftp<std::string>> ClientSftp::apri_handle(std::uint8_t tipo, Corpo corpo,
                                                                   std::string testo_limite) {
    {
        std::lock_guard lock(stato_->mutex);
        // With a limit of 100 and 100 handles counted, the next request is refused here and
        // nothing is sent. Check and increment share one lock, so concurrent openings cannot both
        // take the last place. Without a limit, the count is still kept.
        if (limiti_.handle && stato_->handle_aperti >= *limiti_.handle)
            co_return ErroreSftp::di(ErroreSftp::Tipo::Limite, testo_limite);
        ++stato_->handle_aperti;  // counted from the request on, so that requests in flight count too
    }
    auto richiesta = richiedi(tipo, std::move(corpo));
    auto r = co_await std::move(richiesta);
    auto h = risposta_di<sftp::RispostaHandle>(std::move(r));
    if (!h) {
        std::lock_guard lock(stato_->mutex);
        // Any failure gives the place back, be it a refusal, a time-out or a reply of the wrong
        // kind. On success the place stays taken until `chiudi_handle`.
        --stato_->handle_aperti;
        co_return h.errore();
    }
    co_return std::move(h->handle);
}

// `handle` is a reference, so the caller's string must stay alive until the awaited call has
// finished.
asio::awaitable<RisultatoVuoto> ClientSftp::chiudi_handle(const std::string& handle) {
    {
        std::lock_guard lock(stato_->mutex);
        // The place is freed before the outcome of CLOSE is known, so a failed close frees it too.
        // The test guards the unsigned count: going below 0 would wrap to a huge number and block
        // further openings under a limit.
        if (stato_->handle_aperti > 0) --stato_->handle_aperti;
    }
    auto richiesta = chiedi_ok(sftp::CLOSE, [&](sftp::Costruttore& c) { c.stringa(handle); });
    auto esito = co_await std::move(richiesta);
    co_return esito;
}

}  // namespace tessivar::ssh
