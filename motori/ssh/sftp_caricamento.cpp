// The upload of one file: target resolution, a temporary file of its own, pipelined WRITEs, then the replacement.
#include "motori/ssh/sftp_trasferimenti.hpp"

#include "motori/runtime/attese.hpp"

#include <boost/asio/post.hpp>

#include <unistd.h>

#include <list>
#include <mutex>
#include <optional>

namespace tessivar::ssh {

namespace asio = boost::asio;

namespace {

struct Destinazione {
    std::string percorso;
    bool esiste = false;
    std::optional<std::uint32_t> modo;
};

// The target: the requested path or the file its link resolves to, whether it exists, its mode.
asio::awaitable<Esito<Destinazione>> risolvi_destinazione(ClientSftp& c, const std::string& richiesto) {
    Destinazione d;
    d.percorso = richiesto;
    auto lstat = c.chiedi_attributi(sftp::LSTAT, richiesto);
    auto proprio = co_await std::move(lstat);
    if (proprio && sftp::e_collegamento(*proprio)) {
        auto risoluzione = c.realpath(richiesto);
        auto nomi = co_await std::move(risoluzione);
        if (!nomi) co_return errore_sftp(nomi.errore());
        if (nomi->empty()) co_return ErroreSsh::connessione(richiesto + ": collegamento senza destinazione");
        auto di_nuovo = c.chiedi_attributi(sftp::LSTAT, nomi->front().nome);
        auto risolto = co_await std::move(di_nuovo);
        if (risolto && sftp::e_collegamento(*risolto))
            co_return ErroreSsh::connessione(richiesto + ": il server non risolve il collegamento");
        d.percorso = nomi->front().nome;
    }
    auto stat = c.chiedi_attributi(sftp::STAT, d.percorso);
    auto attributi = co_await std::move(stat);
    if (attributi) {
        d.esiste = true;
        if (sftp::e_cartella(*attributi)) co_return ErroreSsh::connessione(d.percorso + " è una cartella");
        if (attributi->permessi) d.modo = *attributi->permessi & 07777;
    }
    co_return d;
}

struct ScritturaInVolo {
    std::uint64_t lunghezza;
    ClientSftp::InVolo volo;
};

// Reads until the buffer is full or the file ends: the bytes read, and the error that stopped it.
std::pair<std::size_t, std::error_code> leggi_pieno(int fd, std::uint8_t* dati, std::size_t n) {
    std::size_t letti = 0;
    while (letti < n) {
        const ssize_t r = read(fd, dati + letti, n - letti);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return {letti, std::error_code(errno, std::system_category())};
        if (r == 0) break;
        letti += static_cast<std::size_t>(r);
    }
    return {letti, {}};
}

// The local file, closed when its last holder lets go: the transfer, or a read still running on the pool.
using FileLocale = runtime::Descrittore;

// One chunk of the local file after `riserva` bytes kept free for the WRITE's head: its bytes (fewer than a full
// chunk only at the end), or the read's error.
struct Pezzo {
    std::vector<std::uint8_t> dati;
    std::size_t letti = 0;
    std::error_code errore;
};

// The buffers of the WRITEs that went out, given back by the driver thread for the next chunks: a transfer fills
// the same few buffers again instead of asking the allocator for a fresh chunk for every packet. Holds at most as
// many as can be in flight, plus the one being read.
class Scorta {
public:
    std::vector<std::uint8_t> prendi() {
        std::lock_guard lock(mutex_);
        if (libere_.empty()) return {};
        auto b = std::move(libere_.back());
        libere_.pop_back();
        return b;
    }
    void restituisci(std::vector<std::uint8_t> b) {
        std::lock_guard lock(mutex_);
        if (libere_.size() <= richieste_in_volo) libere_.push_back(std::move(b));
    }

private:
    std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> libere_;
};

// The local file read one chunk ahead on the blocking pool, so that the next chunk is ready when a WRITE completes
// and the executor's threads never wait for the disk. One read at a time, in file order.
class LetturaAnticipata {
public:
    LetturaAnticipata(std::shared_ptr<FileLocale> file, std::size_t riserva, std::size_t blocco,
                      asio::thread_pool& pool)
        : file_(std::move(file)), riserva_(riserva), blocco_(blocco), pool_(pool), stato_(std::make_shared<Stato>()) {}

    // Starts reading the next chunk.
    void avvia() {
        in_corso_ = true;
        asio::post(pool_, [file = file_, r = riserva_, n = blocco_, stato = stato_] {
            Pezzo p;
            p.dati = stato->scorta->prendi();
            p.dati.resize(r + n);
            const auto [letti, errore] = leggi_pieno(file->fd(), p.dati.data() + r, n);
            p.dati.resize(r + letti);
            p.letti = letti;
            p.errore = errore;
            {
                std::lock_guard lock(stato->mutex);
                stato->pronto = std::move(p);
            }
            stato->avviso.notifica_uno();
        });
    }

    // The chunk the last `avvia` started.
    asio::awaitable<Pezzo> prendi() {
        for (;;) {
            {
                std::lock_guard lock(stato_->mutex);
                if (stato_->pronto) {
                    in_corso_ = false;
                    co_return std::move(*std::exchange(stato_->pronto, std::nullopt));
                }
            }
            auto attesa = stato_->avviso.attendi();
            co_await std::move(attesa);
        }
    }

    // Where the WRITEs give their buffers back; it may outlive the transfer (the driver holds it until each went).
    const std::shared_ptr<Scorta>& scorta() const { return stato_->scorta; }

    // Waits for a read still running: the file is closed after this.
    asio::awaitable<void> finisci() {
        if (!in_corso_) co_return;
        auto resto = prendi();
        co_await std::move(resto);
    }

private:
    struct Stato {
        std::mutex mutex;
        std::optional<Pezzo> pronto;
        runtime::Notifica avviso;
        std::shared_ptr<Scorta> scorta = std::make_shared<Scorta>();
    };
    std::shared_ptr<FileLocale> file_;
    std::size_t riserva_;
    std::size_t blocco_;
    asio::thread_pool& pool_;
    std::shared_ptr<Stato> stato_;
    bool in_corso_ = false;
};

// `scrivi_in_fila`: the next WRITE that completed, in completion order; nothing when the set is empty.
asio::awaitable<std::optional<RisultatoSftp<std::uint64_t>>> scrivi_in_fila(ClientSftp& c,
                                                                             std::list<ScritturaInVolo>& in_volo,
                                                                             runtime::Notifica& avviso) {
    for (;;) {
        if (in_volo.empty()) co_return std::nullopt;
        auto prima = in_volo.front().volo;
        for (auto it = in_volo.begin(); it != in_volo.end(); ++it) {
            auto pronta = c.prendi_se_pronta(it->volo);
            if (!pronta) {
                if (c.scadenza(it->volo) < c.scadenza(prima)) prima = it->volo;
                continue;
            }
            const auto n = it->lunghezza;
            in_volo.erase(it);
            if (!*pronta) co_return RisultatoSftp<std::uint64_t>(pronta->errore());
            auto* s = std::get_if<sftp::RispostaStato>(&**pronta);
            if (!s) co_return RisultatoSftp<std::uint64_t>(ErroreSftp::di(ErroreSftp::Tipo::Inatteso));
            if (s->codice != sftp::FX_OK) co_return RisultatoSftp<std::uint64_t>(ErroreSftp::stato(*s));
            co_return RisultatoSftp<std::uint64_t>(n);
        }
        auto attesa = avviso.attendi();
        co_await runtime::con_scadenza(std::move(attesa), c.scadenza(prima) - std::chrono::steady_clock::now());
    }
}

// The writes' pipeline; the first failure, or nothing. Each WRITE is queued on the channel as soon as its chunk is
// read, so the channel always has the next bytes when the server's window opens.
asio::awaitable<std::optional<ErroreSsh>> scrivi_blocchi(CanaleTrasferimento& canale, const std::string& handle,
                                                         LetturaAnticipata& lettura,
                                                         std::optional<std::uint64_t> dimensione,
                                                         const ControlloTrasferimento& controllo) {
    auto& c = *canale.sessione_grezza;
    auto avviso = std::make_shared<runtime::Notifica>();
    std::list<ScritturaInVolo> in_volo;  // dropped on failure: replies still due are discarded by the client
    std::uint64_t prossimo = 0, confermati = 0;
    bool fine_file = false;
    lettura.avvia();
    for (;;) {
        if (controllo.annullato->load()) co_return ErroreSsh::annullato();
        while (!fine_file && in_volo.size() < richieste_in_volo) {
            auto presa = lettura.prendi();
            Pezzo pezzo = co_await std::move(presa);
            if (pezzo.errore) co_return errore_io(pezzo.errore);
            const std::size_t letti = pezzo.letti;
            if (letti < canale.blocco_scrittura)
                fine_file = true;
            else
                lettura.avvia();
            if (letti == 0) break;
            auto inviata = c.accoda_scrittura(handle, prossimo, std::move(pezzo.dati), avviso,
                                              [scorta = lettura.scorta()](std::vector<std::uint8_t> b) {
                                                  scorta->restituisci(std::move(b));
                                              });
            if (!inviata) co_return errore_sftp(inviata.errore());
            in_volo.push_back({letti, *inviata});
            prossimo += letti;
        }
        auto attesa = scrivi_in_fila(c, in_volo, *avviso);
        auto fatta = co_await std::move(attesa);
        if (!fatta) {
            if (dimensione && confermati != *dimensione)
                co_return ErroreSsh::connessione("il file locale è cambiato durante il caricamento");
            co_return std::nullopt;
        }
        if (!*fatta) co_return errore_sftp(fatta->errore());
        confermati += **fatta;
        if (controllo.avanzamento) controllo.avanzamento(confermati, dimensione);
    }
}

asio::awaitable<std::optional<ErroreSsh>> scrivi_file(CanaleTrasferimento& canale, const std::string& handle,
                                                      std::shared_ptr<FileLocale> file,
                                                      std::optional<std::uint64_t> dimensione,
                                                      const ControlloTrasferimento& controllo) {
    LetturaAnticipata lettura(std::move(file), ClientSftp::testa_scrittura(handle), canale.blocco_scrittura,
                              *controllo.pool);
    auto copia = scrivi_blocchi(canale, handle, lettura, dimensione, controllo);
    auto esito = co_await std::move(copia);
    auto resto = lettura.finisci();
    co_await std::move(resto);
    co_return esito;
}

asio::awaitable<EsitoVuoto> chiedi(ClientSftp& c, std::uint8_t tipo, ClientSftp::Corpo corpo) {
    auto richiesta = c.chiedi_ok(tipo, std::move(corpo));
    auto r = co_await std::move(richiesta);
    if (!r) co_return errore_sftp(r.errore());
    co_return riuscito();
}

asio::awaitable<EsitoVuoto> rinomina_grezza(ClientSftp& c, const std::string& da, const std::string& a) {
    auto r = chiedi(c, sftp::RENAME, [&](sftp::Costruttore& k) { k.stringa(da).stringa(a); });
    auto esito = co_await std::move(r);
    co_return esito;
}

asio::awaitable<void> rimuovi(ClientSftp& c, const std::string& p) {
    auto r = chiedi(c, sftp::REMOVE, [&](sftp::Costruttore& k) { k.stringa(p); });
    co_await std::move(r);  // outcome ignored
}

// The replacement: the temporary file takes the target's place.
asio::awaitable<EsitoVuoto> sostituisci(CanaleTrasferimento& canale, const Destinazione& d, const std::string& temporaneo) {
    auto& c = *canale.sessione_grezza;
    if (!d.esiste) {
        auto r = rinomina_grezza(c, temporaneo, d.percorso);
        auto esito = co_await std::move(r);
        co_return esito;
    }
    if (canale.rinomina_posix) {
        auto invio = c.invia(sftp::EXTENDED, [&](sftp::Costruttore& k) {
            k.stringa("posix-rename@openssh.com").stringa(temporaneo).stringa(d.percorso);
        });
        auto inviata = co_await std::move(invio);
        if (!inviata) co_return errore_sftp(inviata.errore());
        auto attesa = c.attendi(*inviata);
        auto r = co_await std::move(attesa);
        if (!r) co_return errore_sftp(r.errore());
        auto* s = std::get_if<sftp::RispostaStato>(&*r);
        if (!s) co_return ErroreSsh::connessione("risposta inattesa alla rinomina");
        if (s->codice != sftp::FX_OK) co_return ErroreSsh::connessione(nome_stato(s->codice) + ": " + s->messaggio);
        co_return riuscito();
    }
    const std::string vecchio = d.percorso + std::string(suffisso_vecchio);
    auto pulizia = rimuovi(c, vecchio);
    co_await std::move(pulizia);
    auto da_parte = rinomina_grezza(c, d.percorso, vecchio);
    auto messo_da_parte = co_await std::move(da_parte);
    if (!messo_da_parte) co_return messo_da_parte.errore();
    auto al_posto = rinomina_grezza(c, temporaneo, d.percorso);
    auto sostituito = co_await std::move(al_posto);
    if (sostituito) {
        auto via = rimuovi(c, vecchio);
        co_await std::move(via);
        co_return riuscito();
    }
    auto indietro = rinomina_grezza(c, vecchio, d.percorso);
    auto rimesso = co_await std::move(indietro);
    if (rimesso) co_return sostituito.errore();
    co_return ErroreSsh::connessione(sostituito.errore().testo + "; la versione precedente è in " + vecchio);
}

// The upload once the target is known: the temporary file written and closed, then put in the target's place.
asio::awaitable<EsitoVuoto> carica_in(CanaleTrasferimento& canale, const Destinazione& d,
                                      std::shared_ptr<FileLocale> file, std::optional<std::uint64_t> dimensione,
                                      const ControlloTrasferimento& controllo) {
    auto& c = *canale.sessione_grezza;
    const std::string temporaneo = d.percorso + std::string(suffisso_parte);
    auto pulizia = rimuovi(c, temporaneo);
    co_await std::move(pulizia);
    auto apri = c.apri_handle(sftp::OPEN, [&](sftp::Costruttore& k) {
        k.stringa(temporaneo).u32(sftp::apri_scrittura | sftp::apri_crea | sftp::apri_esclusivo).attributi(d.modo);
    }, "handle limit reached");
    auto handle = co_await std::move(apri);
    // Without a handle nothing of ours is open: no CLOSE, no REMOVE, and the channel is simply let go. A file the
    // server made all the same (it answered with a reply of another kind) keeps the temporary name, which the next
    // upload to this target clears before its own OPEN.
    if (!handle) co_return errore_sftp(handle.errore());
    auto scrittura = scrivi_file(canale, *handle, std::move(file), dimensione, controllo);
    std::optional<ErroreSsh> registrato = co_await std::move(scrittura);
    if (!registrato && d.modo) {
        auto permessi = chiedi(c, sftp::FSETSTAT, [&](sftp::Costruttore& k) { k.stringa(*handle).attributi(d.modo); });
        auto esito = co_await std::move(permessi);
        if (!esito) registrato = esito.errore();
    }
    auto chiusura = c.chiudi_handle(*handle);
    auto chiuso = co_await std::move(chiusura);
    if (!chiuso && !registrato) registrato = errore_sftp(chiuso.errore());
    if (!registrato) {
        auto sostituzione = sostituisci(canale, d, temporaneo);
        auto fatto = co_await std::move(sostituzione);
        if (!fatto) registrato = fatto.errore();
    }
    if (registrato) {
        auto via = rimuovi(c, temporaneo);
        co_await std::move(via);
    }
    c.termina();
    if (registrato) co_return *registrato;
    co_return riuscito();
}

}  // namespace

asio::awaitable<EsitoVuoto> carica_file(const SessioneSsh& ssh, runtime::Descrittore locale,
                                        std::optional<std::uint64_t> dimensione, std::string remoto,
                                        ControlloTrasferimento controllo) {
    auto file = std::make_shared<FileLocale>(std::move(locale));
    auto apertura = apri_canale_trasferimento(ssh, controllo.scadenza);
    auto canale = co_await std::move(apertura);
    if (!canale) co_return canale.errore();
    auto risoluzione = risolvi_destinazione(*canale->sessione_grezza, remoto);
    auto destinazione = co_await std::move(risoluzione);
    if (!destinazione) co_return destinazione.errore();
    auto caricamento = carica_in(*canale, *destinazione, std::move(file), dimensione, controllo);
    auto esito = co_await std::move(caricamento);
    co_return esito;
}

}  // namespace tessivar::ssh
