// The transfer registry, throttled progress and cancellation, and the download and upload commands with their
// native dialogs (run on the blocking pool, since they wait for the user).
#include "motori/runtime/runtime.hpp"
#include "motori/runtime/utf8.hpp"
#include "motori/ssh/sftp_navigazione.hpp"
#include "motori/ssh/sftp_trasferimenti.hpp"
#include "nucleo/connessioni/connessioni.hpp"
#include "nucleo/lib/comandi.hpp"
#include "nucleo/sftp/sftp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>

namespace tessivar::nucleo {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using Orologio = std::chrono::steady_clock;

// `segnala_avanzamento`: at most one message per 100 ms, plus every one where `fatti` reaches a known total.
class Avanzamento {
public:
    // Taken by value and moved in, so each reporter shares ownership of its channel and can still
    // send if the caller has dropped its own pointer.
    explicit Avanzamento(std::shared_ptr<Canale> canale) : canale_(std::move(canale)) {}
    // The lock covers the send as well as the time check, so reports from several threads leave
    // one at a time. A call inside the 100 ms window is dropped, not queued: its figure is only
    // made good by a later report. An unknown total is sent as JSON null.
    void operator()(std::uint64_t fatti, std::optional<std::uint64_t> totale) {
        std::lock_guard lock(mutex_);
        const auto adesso = Orologio::now();
        // The cast truncates: 99.9 ms counts as 99 and is still dropped.
        const auto trascorsi = std::chrono::duration_cast<std::chrono::milliseconds>(adesso - ultimo_invio_);
        if (!(totale && fatti == *totale) && trascorsi.count() < 100) return;
        ultimo_invio_ = Orologio::now();
        canale_->invia_json({{"fatti", fatti}, {"totale", totale ? nlohmann::json(*totale) : nlohmann::json(nullptr)}});
    }

private:
    std::mutex mutex_;
    std::shared_ptr<Canale> canale_;
    // Starting one second in the past makes the first report pass the 100 ms test at once.
    Orologio::time_point ultimo_invio_ = Orologio::now() - std::chrono::seconds(1);
};

// The targets this process is writing: one transfer at a time per local file and per remote file of a machine,
// since two would share one partial or temporary name.
class DestinazioniInUso {
public:
    // True when `chiave` was free and is now taken.
    bool prendi(const std::string& chiave) {
        std::lock_guard lock(mutex_);
        // A set refuses duplicates, and `second` says whether this call did the insertion, so test
        // and claim are one step under the lock.
        return prese_.insert(chiave).second;
    }
    void lascia(const std::string& chiave) {
        std::lock_guard lock(mutex_);
        prese_.erase(chiave);
    }

private:
    std::mutex mutex_;
    std::set<std::string> prese_;
};

// One registry for the whole process, built on first use. Downloads and uploads share it; their
// "locale:" and "remoto:" prefixes keep a local path from colliding with an equal remote one.
DestinazioniInUso& destinazioni_in_uso() {
    static DestinazioniInUso d;
    return d;
}

// Holds a target for the life of one transfer.
class Prenotazione {
public:
    // Members are initialised in declaration order, so `chiave_` must stay declared before
    // `presa_`: the claim reads the member, not the moved-from parameter.
    explicit Prenotazione(std::string chiave) : chiave_(std::move(chiave)), presa_(destinazioni_in_uso().prendi(chiave_)) {}
    // A refused reservation must not release the key, since it belongs to the transfer that took
    // it first.
    ~Prenotazione() {
        if (presa_) destinazioni_in_uso().lascia(chiave_);
    }
    // A copy would release the same key a second time, possibly after another transfer had claimed
    // it.
    Prenotazione(const Prenotazione&) = delete;
    Prenotazione& operator=(const Prenotazione&) = delete;
    bool presa() const { return presa_; }

private:
    std::string chiave_;
    bool presa_;
};

ErroreComando destinazione_occupata(const std::string& percorso) {
    return errore_per_ui(ssh::ErroreSsh::connessione(percorso + ": un altro trasferimento è già in corso su questo file"));
}

// Creates the cancellation flag and puts it both in the registry, where sftp_annulla finds it by
// id, and in the control given to the transfer. Whoever calls this must see to it that
// togli_trasferimento runs on each way out.
ssh::ControlloTrasferimento registra_trasferimento(StatoApp& s, std::uint32_t id, std::shared_ptr<Canale> canale) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    registro_sftp(s).trasferimenti.con([&](auto& mappa) { mappa[id] = flag; });
    // The reporter holds a mutex and cannot be copied. Behind a shared pointer the lambda stays
    // copyable, and its copies share one throttle.
    auto reporter = std::make_shared<Avanzamento>(std::move(canale));
    ssh::ControlloTrasferimento c{flag, [reporter](std::uint64_t f, std::optional<std::uint64_t> t) { (*reporter)(f, t); },
                                  &s.runtime.pool_bloccante()};
    return c;
}

// Erasing an id that is not there does nothing. The flag itself lives on for as long as a control
// still refers to it.
void togli_trasferimento(StatoApp& s, std::uint32_t id) {
    registro_sftp(s).trasferimenti.con([id](auto& mappa) { mappa.erase(id); });
}

// Only raises the flag and answers at once; the entry stays until the transfer's own coroutine
// removes it. An upload parked for confirmation has no flag yet, so its list is dropped instead.
// An unknown id is not an error.
Esito sftp_annulla(StatoApp& s, std::uint32_t id) {
    registro_sftp(s).trasferimenti.con([id](auto& mappa) {
        if (auto it = mappa.find(id); it != mappa.end()) it->second->store(true);
    });
    registro_sftp(s).caricamenti_sospesi.con([id](auto& mappa) { mappa.erase(id); });
    return Esito();
}

// Keeps what follows the last slash or backslash: "a/b\c.txt" gives "c.txt", and "dir/" gives an
// empty string, which sftp_scarica refuses.
std::string nome_suggerito(const std::string& nome) {
    const auto barra = nome.find_last_of("/\\");
    return barra == std::string::npos ? nome : nome.substr(barra + 1);
}

// Asks for a destination, reserves it, then registers the transfer and copies. Success answers
// with the chosen local path; a dismissed dialog answers with an empty Esito, not an error.
asio::awaitable<Esito> sftp_scarica(StatoApp& s, Applicazione& app, std::uint32_t id, std::uint32_t trasferimento,
                                    std::string remoto, std::string nome, std::shared_ptr<Canale> canale) {
    auto trovato = trova_sftp(s, id);
    if (!trovato) co_return trovato.errore();
    const auto handle = std::move(*trovato);
    const auto suggerito = nome_suggerito(nome);
    if (suggerito.empty() || suggerito == "." || suggerito == "..") co_return nuovo_errore("modulo");
    // A dialog may stay open for minutes: on a thread of its own, not the shared blocking pool.
    auto dialogo = runtime::in_filo_proprio(s.runtime.fili(), [&app, suggerito](std::stop_token) { return app.dialogo_salva(suggerito); });
    SceltaFile scelta;
    try {
        scelta = co_await std::move(dialogo);
    } catch (const std::exception& e) {
        co_return errore_da("file", e);
    }
    // The dialog can fail in two ways: an exception from its thread, caught above, or an error
    // value, handled here. After both comes the case of no choice made.
    if (!scelta) co_return errore_con_dettaglio("file", scelta.errore().testo);
    const auto& scelti = *scelta;
    if (!scelti || scelti->empty()) co_return Esito();
    const fs::path destinazione = scelti->front();
    std::error_code errore_percorso;
    // The key needs one spelling per file: /srv/a/../x.bin and /srv/x.bin both become /srv/x.bin
    // when `a` is a plain directory. The weak form accepts a file that does not exist yet. If
    // resolving fails, the path as chosen is the key.
    const auto assoluta = fs::weakly_canonical(fs::absolute(destinazione), errore_percorso);
    const Prenotazione prenotazione("locale:" + (errore_percorso ? destinazione : assoluta).string());
    // Tested before registering, so this return has no registry entry to remove. The reservation
    // lasts until the coroutine ends, across the whole copy.
    if (!prenotazione.presa()) co_return destinazione_occupata(destinazione.string());
    auto controllo = registra_trasferimento(s, trasferimento, std::move(canale));
    auto copia = ssh::scarica_file(handle->ssh, remoto, destinazione, std::move(controllo));
    auto esito = co_await std::move(copia);
    // Comes before the outcome is examined, so success and failure both clear the entry.
    togli_trasferimento(s, trasferimento);
    if (!esito) co_return errore_per_ui(std::move(esito.errore()));
    co_return nlohmann::json(destinazione.string());
}

// The chosen files whose remote counterpart is a symbolic link, as "name → resolved path" lines; or the failure.
asio::awaitable<std::variant<std::vector<std::string>, ErroreComando>> collegamenti(ssh::ClientSftp& c,
                                                                                   const std::vector<std::string>& file,
                                                                                   const std::string& cartella) {
    std::vector<std::string> righe;
    for (const auto& p : file) {
        const auto nome = fs::path(p).filename().string();
        // The same filter as in carica_tutti: a file that will not be uploaded needs no link
        // check.
        if (nome.empty() || !runtime::utf8_valido(nome)) continue;
        const auto remoto = ssh::unisci_percorso(cartella, nome);
        // LSTAT describes the link itself, where STAT would follow it and hide that it is one.
        auto lstat = c.chiedi_attributi(ssh::sftp::LSTAT, remoto);
        auto attributi = co_await std::move(lstat);
        // A failed query counts as "not a link" and does not stop the check; a new upload normally
        // has no remote file yet.
        if (!attributi || !ssh::sftp::e_collegamento(*attributi)) continue;
        auto realpath = c.realpath(remoto);
        auto risolto = co_await std::move(realpath);
        if (!risolto) co_return errore_per_ui(ssh::errore_sftp(risolto.errore()));
        // front() on an empty list is undefined, so an empty reply is turned into an error first.
        if (risolto->empty())
            co_return errore_per_ui(ssh::errore_sftp(ssh::ErroreSftp::di(ssh::ErroreSftp::Tipo::Altro, "No name")));
        righe.push_back(nome + " \u2192 " + risolto->front().nome);
    }
    co_return righe;
}

// The upload's files: each on a channel of its own, strictly one after the other.
asio::awaitable<Esito> carica_tutti(StatoApp& s, HandleSftp& handle, std::uint32_t trasferimento,
                                    const std::vector<std::string>& file, const std::string& cartella,
                                    ssh::ControlloTrasferimento controllo) {
    // Counts finished files only. With three files, one of them skipped for its name, the answer
    // is 2.
    std::uint32_t caricati = 0;
    for (const auto& p : file) {
        const auto nome = fs::path(p).filename().string();
        // A name that is not valid text has no remote name: that file is left out, the others go.
        if (nome.empty() || !runtime::utf8_valido(nome)) continue;
        const auto remoto = ssh::unisci_percorso(cartella, nome);
        // Lives for one turn of the loop, so each target is freed before the next file is tried.
        // The machine is part of the key: the same path on two machines does not clash.
        const Prenotazione prenotazione("remoto:" + handle.macchina + ":" + remoto);
        if (!prenotazione.presa()) {
            // sftp_carica registered the transfer, but removing it is this function's duty, hence
            // the call before each co_return. Files uploaded before a failure are not undone here.
            togli_trasferimento(s, trasferimento);
            co_return destinazione_occupata(remoto);
        }
        runtime::Descrittore locale(open(p.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat info{};
        // The size comes from the open descriptor, so it describes the very file that will be read
        // even if the path is replaced meanwhile. errno is read straight away, before another call
        // can change it.
        if (locale.fd() < 0 || fstat(locale.fd(), &info) != 0) {
            const auto e = std::error_code(errno, std::system_category());
            togli_trasferimento(s, trasferimento);
            co_return errore_per_ui(ssh::errore_io(e));
        }
        // The descriptor is moved into the upload, but the control is not: the next file needs it,
        // and one cancel flag serves the whole batch.
        auto caricamento =
            ssh::carica_file(handle.ssh, std::move(locale), static_cast<std::uint64_t>(info.st_size), remoto, controllo);
        auto esito = co_await std::move(caricamento);
        if (!esito) {
            togli_trasferimento(s, trasferimento);
            co_return errore_per_ui(std::move(esito.errore()));
        }
        ++caricati;
    }
    togli_trasferimento(s, trasferimento);
    co_return nlohmann::json(caricati);
}

// Can take two calls. With `segui` false it opens the dialog and, if some remote targets are
// links, parks the files and answers "collegamento" with the list of links. A second call with the
// same `trasferimento` and `segui` true picks the files up and uploads them without asking again.
asio::awaitable<Esito> sftp_carica(StatoApp& s, Applicazione& app, std::uint32_t id, std::uint32_t trasferimento,
                                   std::string cartella, bool segui, std::shared_ptr<Canale> canale) {
    auto trovato = trova_sftp(s, id);
    if (!trovato) co_return trovato.errore();
    const auto handle = std::move(*trovato);
    std::vector<std::string> file;
    if (segui) {
        // Taking and erasing happen under one lock, so a parked list can be used once. A repeated
        // confirmation, or one after a cancel, finds nothing and gets "modulo".
        auto sospesi = registro_sftp(s).caricamenti_sospesi.con([&](auto& mappa) -> std::optional<std::vector<fs::path>> {
            auto it = mappa.find(trasferimento);
            if (it == mappa.end()) return std::nullopt;
            auto lista = std::move(it->second);
            mappa.erase(it);
            return lista;
        });
        if (!sospesi) co_return nuovo_errore("modulo");
        for (const auto& p : *sospesi) file.push_back(p.string());
    } else {
        auto dialogo = runtime::in_filo_proprio(s.runtime.fili(), [&app](std::stop_token) { return app.dialogo_apri(); });
        SceltaFile scelta;
        try {
            scelta = co_await std::move(dialogo);
        } catch (const std::exception& e) {
            co_return errore_da("file", e);
        }
        if (!scelta) co_return errore_con_dettaglio("file", scelta.errore().testo);
        // A dismissed dialog leaves the list empty; the code below then runs over no files and
        // answers 0.
        if (*scelta) file = std::move(**scelta);
        auto verifica = collegamenti(*handle->navigazione, file, cartella);
        auto trovati = co_await std::move(verifica);
        if (auto* e = std::get_if<ErroreComando>(&trovati)) co_return std::move(*e);
        const auto& righe = std::get<0>(trovati);
        if (!righe.empty()) {
            std::vector<fs::path> lista(file.begin(), file.end());
            // The whole selection is parked, not just the links, because the second call does not
            // reopen the dialog.
            registro_sftp(s).caricamenti_sospesi.con([&](auto& mappa) { mappa[trasferimento] = std::move(lista); });
            std::string testo;
            for (const auto& r : righe) testo += (testo.empty() ? "" : "\n") + r;
            co_return errore_con_dettaglio("collegamento", std::move(testo));
        }
    }
    // Registered only now, so the returns above have nothing to clean up.
    auto controllo = registra_trasferimento(s, trasferimento, std::move(canale));
    // carica_tutti takes the handle, files and folder by reference; they live in this coroutine's
    // frame, so it must be awaited here and not detached.
    auto tutti = carica_tutti(s, *handle, trasferimento, file, cartella, std::move(controllo));
    auto esito = co_await std::move(tutti);
    co_return esito;
}

}  // namespace

// Binds the command names to their bodies. Arguments are read by name before the coroutine starts
// and passed by value, while the state and the application go by reference and must outlive the
// transfer.
void registra_comandi_trasferimenti(GestoreComandi& gestore) {
    gestore.registra("sftp_annulla", CorpoSincrono([](Contesto& ctx) {
        return sftp_annulla(ctx.s, ctx.argomenti.u32("trasferimento"));
    }));
    gestore.registra("sftp_scarica", CorpoAsincrono([](Contesto& ctx) {
        auto& a = ctx.argomenti;
        return sftp_scarica(ctx.s, ctx.app, a.u32("id"), a.u32("trasferimento"), a.testo("remoto"), a.testo("nome"),
                            a.canale("canale"));
    }));
    gestore.registra("sftp_carica", CorpoAsincrono([](Contesto& ctx) {
        auto& a = ctx.argomenti;
        return sftp_carica(ctx.s, ctx.app, a.u32("id"), a.u32("trasferimento"), a.testo("cartella"),
                           a.booleano("segui"), a.canale("canale"));
    }));
}

}  // namespace tessivar::nucleo
