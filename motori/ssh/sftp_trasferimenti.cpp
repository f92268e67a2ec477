// The transfer channel and the download.
#include "motori/ssh/sftp_trasferimenti.hpp"

#include "motori/runtime/attese.hpp"
#include "motori/runtime/runtime.hpp"
#include "motori/ssh/sftp_navigazione.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <deque>
#include <mutex>
#include <optional>

namespace tessivar::ssh {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// With no read or write limit, the packet limit is ignored too. Otherwise the block stays 1024
// bytes under the packet limit: a limit of 65536 with packets of 34000 gives 32976, before the cap
// of blocco_massimo. The result is at least 1, because a block of 0 would never move a copy
// forward.
std::uint64_t dimensione_blocco(std::optional<std::uint64_t> limite, std::optional<std::uint64_t> pacchetto) {
    if (!limite) return blocco_senza_limiti;
    std::uint64_t m = *limite;
    if (pacchetto) m = std::min(m, *pacchetto < 1024 ? 0 : *pacchetto - 1024);
    return std::clamp<std::uint64_t>(m, 1, blocco_massimo);
}

asio::awaitable<Esito<CanaleTrasferimento>> apri_canale_trasferimento(const SessioneSsh& ssh,
                                                                      std::chrono::seconds scadenza) {
    auto apertura = ClientSftp::apri(ssh, scadenza);
    auto client = co_await std::move(apertura);
    if (!client) co_return client.errore();
    const auto& l = (*client)->limiti();
    CanaleTrasferimento c;
    c.blocco_lettura = dimensione_blocco(l.lettura, l.pacchetto);
    c.blocco_scrittura = dimensione_blocco(l.scrittura, l.pacchetto);
    c.rinomina_posix = (*client)->estensione("posix-rename@openssh.com");
    // The client is moved last, since the lines above still reach it through `client`.
    c.sessione_grezza = std::move(*client);
    co_return c;
}

// An empty path or one ending in a slash has no file name and is refused. The suffix is added to
// the full path, so the partial file sits in the destination's own folder and the final rename
// stays within one file system.
Esito<fs::path> percorso_parziale(const fs::path& destinazione) {
    if (!destinazione.has_filename()) return ErroreSsh::connessione("percorso locale senza nome di file");
    return fs::path(destinazione.string() + std::string(suffisso_parte));
}

// Remote paths are joined as plain strings with "/": "/" and "a" give "/a", "/home" and "a" give
// "/home/a".
std::string unisci_percorso(const std::string& cartella, const std::string& nome) {
    if (cartella.ends_with('/')) return cartella + nome;
    return cartella + "/" + nome;
}

namespace {

// The local side of a download: a partial file filled through two 1 MiB buffers, one taking the replies while the
// blocking pool writes the other, so that the replies keep coming while the disk works. The descriptor is shared
// with the write in progress: it stays open until that write has ended, whoever lets go first.
class Scrittore {
public:
    // A threshold, not a ceiling: a buffer is handed over once it reaches this size, so it may
    // exceed it by part of the last reply.
    static constexpr std::size_t capienza = 1 << 20;
    Scrittore(int fd, asio::thread_pool& pool)
        : file_(std::make_shared<runtime::Descrittore>(fd)), pool_(pool), stato_(std::make_shared<Stato>()) {
        buffer_.reserve(capienza);
    }
    // The bytes are copied, so the caller may reuse `dati` once this has completed. Success means
    // accepted, not written: the failure of a write is returned by a later call that hands over a
    // buffer, or by finisci.
    asio::awaitable<std::error_code> scrivi(const std::uint8_t* dati, std::size_t n) {
        buffer_.insert(buffer_.end(), dati, dati + n);
        if (buffer_.size() < capienza) co_return std::error_code();
        auto passaggio = passa_buffer();
        co_return co_await std::move(passaggio);
    }
    // Flushes, forces the data to disk and closes.
    asio::awaitable<std::error_code> finisci() {
        // The order matters: the last buffer is handed over, its write is awaited, and only then
        // is the file synced. A sync started earlier could miss the tail of the file.
        auto passaggio = passa_buffer();
        auto e = co_await std::move(passaggio);
        if (!e) {
            auto attesa = attendi_scrittura();
            e = co_await std::move(attesa);
        }
        if (e) co_return e;
        auto sincronizza = runtime::in_bloccante(pool_, [file = file_] {
            return fsync(file->fd()) == 0 ? std::error_code() : std::error_code(errno, std::system_category());
        });
        e = co_await std::move(sincronizza);
        // The close runs even when the sync failed, but the sync's error is the one kept. A close
        // can report an error of its own, so its result counts too.
        if (close(file_->rilascia()) != 0 && !e) e = std::error_code(errno, std::system_category());
        co_return e;
    }
    // Waits for a write still running: after a failure, before the partial file is removed.
    asio::awaitable<void> abbandona() {
        // The outcome is dropped because the caller already has the error that stopped the copy.
        // Bytes still in `buffer_` are not written.
        auto attesa = attendi_scrittura();
        co_await std::move(attesa);
    }

private:
    // Shared between the coroutine and the pool's job, so the job can still store its outcome if
    // the Scrittore is gone. The mutex guards `esito`.
    struct Stato {
        std::mutex mutex;
        std::optional<std::error_code> esito;  // of the write in progress, once it ended
        runtime::Notifica avviso;
    };

    // Writes the whole of `dati` at `inizio`, then starts the disk write-back of it, so that the final sync finds
    // little left. The write-back is only a hint: its failure leaves everything to that sync.
    static std::error_code scrivi_tutto(int fd, const std::vector<std::uint8_t>& dati, off_t inizio) {
        // A write may take only part of the bytes, so it goes on from where it stopped. The bytes
        // land at the descriptor's current position; `inizio` is used only for the write-back
        // range and matches because writes run one after another.
        std::size_t fatti = 0;
        while (fatti < dati.size()) {
            const ssize_t n = write(fd, dati.data() + fatti, dati.size() - fatti);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::error_code(errno, std::system_category());
            fatti += static_cast<std::size_t>(n);
        }
        [[maybe_unused]] const int avviato = sync_file_range(fd, inizio, static_cast<off_t>(fatti), SYNC_FILE_RANGE_WRITE);
        return std::error_code();
    }

    // The outcome of the write in progress, once it ended; none when none runs.
    asio::awaitable<std::error_code> attendi_scrittura() {
        if (!in_corso_) co_return std::error_code();
        for (;;) {
            {
                // The outcome is looked at before each wait, so a write that has already ended is
                // seen without waiting, and a wake-up without an outcome goes round again. The
                // lock is released before the coroutine suspends.
                std::lock_guard lock(stato_->mutex);
                if (stato_->esito) {
                    in_corso_ = false;
                    // Taking the outcome out empties the slot; left there, it would pass for the
                    // result of the next write.
                    co_return *std::exchange(stato_->esito, std::nullopt);
                }
            }
            auto attesa = stato_->avviso.attendi();
            co_await std::move(attesa);
        }
    }

    // Hands the filled buffer to the pool once the previous write has ended, and goes on with the other one.
    asio::awaitable<std::error_code> passa_buffer() {
        // Waiting comes before the swap because the pool may still be reading `in_scrittura_`. It
        // also keeps a single write running at a time, on which the order of the file depends, and
        // slows the replies down when the disk falls behind.
        auto attesa = attendi_scrittura();
        if (auto e = co_await std::move(attesa)) co_return e;
        if (buffer_.empty()) co_return std::error_code();
        // After the swap `buffer_` is the vector already written. Clearing keeps its storage, so
        // the reserve allocates only the first time, when that vector has never been used.
        std::swap(buffer_, *in_scrittura_);
        buffer_.clear();
        buffer_.reserve(capienza);
        // The offset is taken before the total grows: two full 1 MiB buffers start at 0 and
        // 1048576.
        const auto inizio = scritti_;
        scritti_ += static_cast<off_t>(in_scrittura_->size());
        in_corso_ = true;
        // The job captures shared pointers and no `this`, so the file, the bytes and the state
        // outlive the Scrittore if needed. The outcome is stored before the notice, so the woken
        // coroutine finds it.
        asio::post(pool_, [file = file_, dati = in_scrittura_, inizio, stato = stato_] {
            const auto e = scrivi_tutto(file->fd(), *dati, inizio);
            {
                std::lock_guard lock(stato->mutex);
                stato->esito = e;
            }
            stato->avviso.notifica_uno();
        });
        co_return std::error_code();
    }

    std::shared_ptr<runtime::Descrittore> file_;
    // Bytes handed to the pool so far, which is also the file offset of the next buffer.
    off_t scritti_ = 0;
    asio::thread_pool& pool_;
    std::shared_ptr<Stato> stato_;
    // True from the hand-over until the outcome is collected, not just until the write ends. Only
    // the coroutine side touches it, so it needs no lock.
    bool in_corso_ = false;
    std::vector<std::uint8_t> buffer_;        // taking the replies
    // Being written by the pool while `in_corso_`; shared with that write.
    std::shared_ptr<std::vector<std::uint8_t>> in_scrittura_ = std::make_shared<std::vector<std::uint8_t>>();
};

// A chunk of the file that has been asked for. `lunghezza` is the whole chunk, even when the reply
// brings less.
struct LetturaInVolo {
    std::uint64_t offset;
    std::uint32_t lunghezza;
    ClientSftp::InVolo volo;
};

// Queued on the channel without waiting for it: the copy goes back to the replies at once.
RisultatoSftp<ClientSftp::InVolo> invia_read(ClientSftp& c, const std::string& handle, std::uint64_t offset,
                                             std::uint32_t n) {
    if (const auto& limite = c.limiti().lettura; limite && n > *limite)
        return ErroreSftp::di(ErroreSftp::Tipo::Limite, "read length exceeds server limit");
    return c.accoda(sftp::READ, [&](sftp::Costruttore& k) { k.stringa(handle).u64(offset).u32(n); });
}

const ErroreSsh accorciato = ErroreSsh::connessione("il file si è accorciato durante il download");

// One chunk of the pipelined copy, from its first reply to its end (short reads asked again, alone).
asio::awaitable<EsitoVuoto> finisci_blocco(ClientSftp& c, const std::string& handle, LetturaInVolo blocco,
                                           Scrittore& scrittore) {
    // A chunk at 65536 of length 32768 ends at 98304. If the first reply brings 20000 bytes, `p`
    // becomes 85536 and the next request asks for the remaining 12768.
    const std::uint64_t fine = blocco.offset + blocco.lunghezza;
    std::uint64_t p = blocco.offset;
    auto volo = blocco.volo;
    for (;;) {
        auto attesa = c.attendi(volo);
        auto r = co_await std::move(attesa);
        if (!r) co_return errore_sftp(r.errore());
        if (auto* s = std::get_if<sftp::RispostaStato>(&*r)) {
            // The chunk lies within the size measured at the start, so an end of file inside it
            // means that the file has shrunk.
            if (s->codice == sftp::FX_EOF) co_return accorciato;
            co_return errore_sftp(ErroreSftp::stato(*s));
        }
        auto* d = std::get_if<sftp::RispostaDati>(&*r);
        if (!d) co_return errore_sftp(ErroreSftp::di(ErroreSftp::Tipo::Inatteso));
        // Asking again after an empty reply could repeat without end, so it is treated like an end
        // of file.
        if (d->dati.empty()) co_return accorciato;
        // More than asked would land past the chunk: the server broke the protocol.
        if (d->dati.size() > fine - p) co_return errore_sftp(ErroreSftp::di(ErroreSftp::Tipo::Altro, "Bad message"));
        auto scrittura = scrittore.scrivi(d->dati.data(), d->dati.size());
        if (auto e = co_await std::move(scrittura)) co_return errore_io(e);
        p += d->dati.size();
        c.ricicla(std::move(d->dati));  // the next replies are read into it
        if (p == fine) co_return riuscito();
        auto inviata = invia_read(c, handle, p, static_cast<std::uint32_t>(fine - p));
        if (!inviata) co_return errore_sftp(inviata.errore());
        volo = *inviata;
    }
}

asio::awaitable<Esito<std::uint64_t>> copia_a_fila(CanaleTrasferimento& canale, const std::string& handle,
                                                    std::uint64_t totale, Scrittore& scrittore,
                                                    const ControlloTrasferimento& controllo) {
    auto& c = *canale.sessione_grezza;
    std::deque<LetturaInVolo> coda;
    std::uint64_t prossimo = 0, fatti = 0;
    for (;;) {
        if (controllo.annullato->load()) co_return ErroreSsh::annullato();
        // Keeps up to richieste_in_volo reads outstanding. For 100000 bytes in blocks of 32768 the
        // offsets are 0, 32768, 65536 and 98304, the last asking for 1696.
        while (coda.size() < richieste_in_volo && prossimo < totale) {
            const auto n = static_cast<std::uint32_t>(std::min(canale.blocco_lettura, totale - prossimo));
            auto inviata = invia_read(c, handle, prossimo, n);
            if (!inviata) co_return errore_sftp(inviata.errore());
            coda.push_back({prossimo, n, *inviata});
            prossimo += n;
        }
        if (coda.empty()) break;
        // Chunks are finished strictly in file order, whatever order the replies arrive in,
        // because the Scrittore can only append. A short chunk is completed before the next one is
        // written.
        auto blocco = std::move(coda.front());
        coda.pop_front();
        const auto n = blocco.lunghezza;
        auto fine = finisci_blocco(c, handle, std::move(blocco), scrittore);
        auto esito = co_await std::move(fine);
        if (!esito) co_return esito.errore();
        // Progress moves by whole chunks and counts bytes received, some of which may still be
        // waiting in the write buffers.
        fatti += n;
        if (controllo.avanzamento) controllo.avanzamento(fatti, totale);
    }
    // Bytes the file gained after it was measured are not copied: a live log comes down as it was at the start.
    co_return fatti;
}

// Used when no size is known, so EOF or an empty reply is the normal end here, not an error. With
// one read at a time, the next offset is simply the bytes received, and a short reply needs no
// special handling.
asio::awaitable<Esito<std::uint64_t>> copia_in_sequenza(CanaleTrasferimento& canale, const std::string& handle,
                                                         Scrittore& scrittore, const ControlloTrasferimento& controllo) {
    auto& c = *canale.sessione_grezza;
    std::uint64_t fatti = 0;
    for (;;) {
        if (controllo.annullato->load()) co_return ErroreSsh::annullato();
        auto inviata = invia_read(c, handle, fatti, static_cast<std::uint32_t>(canale.blocco_lettura));
        if (!inviata) co_return errore_sftp(inviata.errore());
        auto attesa = c.attendi(*inviata);
        auto r = co_await std::move(attesa);
        if (!r) co_return errore_sftp(r.errore());
        if (auto* s = std::get_if<sftp::RispostaStato>(&*r)) {
            if (s->codice == sftp::FX_EOF) co_return fatti;
            co_return errore_sftp(ErroreSftp::stato(*s));
        }
        auto* d = std::get_if<sftp::RispostaDati>(&*r);
        if (!d) co_return errore_sftp(ErroreSftp::di(ErroreSftp::Tipo::Inatteso));
        if (d->dati.empty()) co_return fatti;
        auto scrittura = scrittore.scrivi(d->dati.data(), d->dati.size());
        if (auto e = co_await std::move(scrittura)) co_return errore_io(e);
        // The size is added before the buffer is given back, since the move would leave nothing to
        // count.
        fatti += d->dati.size();
        c.ricicla(std::move(d->dati));
        if (controllo.avanzamento) controllo.avanzamento(fatti, std::nullopt);
    }
}

// A file that is not there is no error for the removal, and the outcome is ignored. If an old
// partial file stays behind, the exclusive creation in riempi_parziale reports it.
asio::awaitable<void> rimuovi_locale(asio::thread_pool& pool, fs::path p) {
    auto lavoro = runtime::in_bloccante(pool, [p] {
        std::error_code e;
        fs::remove(p, e);
        return e;
    });
    co_await std::move(lavoro);
}

// The partial file created, filled and synced; the bytes written.
asio::awaitable<Esito<std::uint64_t>> riempi_parziale(CanaleTrasferimento& canale, const std::string& handle,
                                                       std::optional<std::uint64_t> totale, const fs::path& parziale,
                                                       const ControlloTrasferimento& controllo) {
    auto& pool = *controllo.pool;
    auto creazione = runtime::in_bloccante(pool, [parziale] {
        // O_EXCL refuses a name that already exists, symbolic links included, so an existing file
        // is never written into. Mode 0600 limits the file to its owner, and the rename does not
        // change that.
        const int fd = open(parziale.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // errno belongs to the thread that made the call, so it is read here on the pool and
        // carried back as a value.
        return std::pair(fd, fd < 0 ? std::error_code(errno, std::system_category()) : std::error_code());
    });
    const auto [fd, errore_creazione] = co_await std::move(creazione);
    if (fd < 0) co_return errore_io(errore_creazione);
    Scrittore scrittore(fd, pool);
    std::optional<Esito<std::uint64_t>> copia;
    if (totale) {
        auto a_fila = copia_a_fila(canale, handle, *totale, scrittore, controllo);
        copia = co_await std::move(a_fila);
    } else {
        auto in_sequenza = copia_in_sequenza(canale, handle, scrittore, controllo);
        copia = co_await std::move(in_sequenza);
    }
    // The running write must end before this returns, because scarica_file then removes the
    // partial file.
    if (!*copia) {
        auto abbandono = scrittore.abbandona();
        co_await std::move(abbandono);
        co_return std::move(*copia);
    }
    auto fine = scrittore.finisci();
    // The byte count is a success only after the flush, sync and close; a failure there replaces
    // it.
    if (auto e = co_await std::move(fine)) co_return errore_io(e);
    co_return std::move(*copia);
}

}  // namespace

asio::awaitable<Esito<std::uint64_t>> scarica_file(const SessioneSsh& ssh, std::string remoto, fs::path destinazione,
                                                   ControlloTrasferimento controllo) {
    auto parziale = percorso_parziale(destinazione);
    if (!parziale) co_return parziale.errore();
    auto apertura = apri_canale_trasferimento(ssh, controllo.scadenza);
    auto canale = co_await std::move(apertura);
    if (!canale) co_return canale.errore();
    auto& c = *canale->sessione_grezza;
    auto apri = c.apri_handle(sftp::OPEN, [&](sftp::Costruttore& k) { k.stringa(remoto).u32(sftp::apri_lettura).u32(0); },
                              "handle limit reached");
    auto handle = co_await std::move(apri);
    if (!handle) co_return errore_sftp(handle.errore());
    // Measures the open handle, not the path, so the size belongs to the file being read. A failed
    // measurement does not stop the download; it only leaves `totale` empty.
    auto misura = c.invia(sftp::FSTAT, [&](sftp::Costruttore& k) { k.stringa(*handle); });
    std::optional<std::uint64_t> totale;
    if (auto inviata = co_await std::move(misura)) {
        auto attesa = c.attendi(*inviata);
        auto r = co_await std::move(attesa);
        // A size of 0 counts as unknown, because files such as those under /proc report 0 and
        // still have content. A truly empty file just meets EOF on the first read.
        if (auto* a = r ? std::get_if<sftp::RispostaAttributi>(&*r) : nullptr; a && a->attributi.dimensione.value_or(0) > 0)
            totale = a->attributi.dimensione;
    }
    // A partial file left by an earlier attempt has to go first, or the exclusive creation would
    // fail.
    auto pulizia = rimuovi_locale(*controllo.pool, *parziale);
    co_await std::move(pulizia);
    auto riempimento = riempi_parziale(*canale, *handle, totale, *parziale, controllo);
    auto fatti = co_await std::move(riempimento);
    auto chiusura = c.chiudi_handle(*handle);
    co_await std::move(chiusura);  // its outcome never changes a download's
    c.termina();
    if (fatti) {
        // The destination is touched only now, with the data complete and synced. The rename
        // replaces an existing file in one step, so the final name never shows half a download.
        auto rinomina = runtime::in_bloccante(*controllo.pool, [da = *parziale, a = destinazione] {
            std::error_code e;
            fs::rename(da, a, e);
            return e;
        });
        if (auto e = co_await std::move(rinomina)) fatti = errore_io(e);
    }
    // Reached after a failed copy and after a failed rename alike, since the latter has just
    // turned `fatti` into an error.
    if (!fatti) {
        auto rimozione = rimuovi_locale(*controllo.pool, *parziale);
        co_await std::move(rimozione);
    }
    co_return fatti;
}

}  // namespace tessivar::ssh
