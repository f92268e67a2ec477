#include "servizio/fotografie.hpp"

#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tessivar::servizio {

namespace asio = boost::asio;

namespace {

// An unlinked file of our own in `cartella`: O_TMPFILE where the file system has it, else a named one removed at once.
int file_anonimo(const std::string& cartella) {
    int fd = ::open(cartella.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    std::string modello = cartella + "/tessivar-sync-XXXXXX";
    fd = ::mkostemp(modello.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(modello.c_str());
    return fd;
}

std::string cartella_temporanea() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/var/tmp";
}

}  // namespace

std::shared_ptr<const FileTemporaneo> FileTemporaneo::scrivi(const std::string& cartella, std::string_view testo) {
    int fd = file_anonimo(cartella);
    if (fd < 0) return nullptr;
    std::shared_ptr<const FileTemporaneo> file(new FileTemporaneo(fd, testo.size()));
    for (std::size_t scritti = 0; scritti < testo.size();) {
        auto n = ::write(fd, testo.data() + scritti, testo.size() - scritti);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return nullptr;  // a full disk: the text stays in memory
        scritti += static_cast<std::size_t>(n);
    }
    return file;
}

FileTemporaneo::~FileTemporaneo() {
    ::close(fd_);  // nothing to do about a failure: the file is unlinked and read only through this descriptor
}

Fotografie::Fotografie(asio::thread_pool& pool, std::size_t costruzioni_massime, std::string cartella)
    : pool_(pool),
      costruzioni_massime_(costruzioni_massime),
      cartella_(cartella.empty() ? cartella_temporanea() : std::move(cartella)) {}

void Fotografie::accoda(const std::string& conto, Costruzione costruisci,
                        const std::shared_ptr<AttesaFotografia>& attesa) {
    std::lock_guard blocco(mutex_);
    auto& c = conti_[conto];
    c.attese.push_back(attesa);
    c.costruisci = std::move(costruisci);
    if (!c.in_costruzione && c.attese.size() == 1) turni_.push_back(conto);
    avvia();
}

std::shared_ptr<const Fotografia> Fotografie::ritira(const std::string& conto,
                                                     const std::shared_ptr<AttesaFotografia>& attesa, bool lascia) {
    std::lock_guard blocco(mutex_);
    if (attesa->esito || !lascia) return attesa->esito;
    auto i = conti_.find(conto);
    if (i == conti_.end()) return nullptr;  // its build has taken it and is running
    std::erase(i->second.attese, attesa);
    if (i->second.attese.empty() && !i->second.in_costruzione) conti_.erase(i);  // its turn, if queued, is skipped
    return nullptr;
}

void Fotografie::avvia() {
    while (in_corso_ < costruzioni_massime_ && !turni_.empty()) {
        auto conto = std::move(turni_.front());
        turni_.pop_front();
        auto i = conti_.find(conto);
        if (i == conti_.end() || i->second.attese.empty() || i->second.in_costruzione) continue;
        auto& c = i->second;
        c.in_costruzione = true;
        ++in_corso_;
        for (auto& attesa : c.attese) attesa->presa = true;
        asio::post(pool_, [this, conto, f = c.costruisci, servite = std::move(c.attese)]() mutable {
            costruisci(conto, std::move(f), std::move(servite));
        });
        c.attese.clear();
    }
}

Fotografia Fotografie::esegui(const Costruzione& f) const {
    Fotografia fatta{f(), nullptr};
    auto& corpo = fatta.risposta.corpo;
    if (corpo.size() >= fotografia_grande) {
        fatta.file = FileTemporaneo::scrivi(cartella_, corpo);
        if (fatta.file) std::string().swap(corpo);
        else std::fprintf(stderr, "tessivar-sync: no temporary file in %s: a snapshot stays in memory\n", cartella_.c_str());
        // What the build took from the heap, in many pieces and in this thread's arena, goes back to the system.
        malloc_trim(0);
    }
    return fatta;
}

void Fotografie::costruisci(const std::string& conto, Costruzione f,
                            std::deque<std::shared_ptr<AttesaFotografia>> servite) {
    std::shared_ptr<const Fotografia> esito;
    try {
        esito = std::make_shared<const Fotografia>(esegui(f));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tessivar-sync: snapshot: %s\n", e.what());
        esito = std::make_shared<const Fotografia>(Fotografia{{500, "{\"errore\":\"interno\"}", {}}, nullptr});
    }
    std::lock_guard blocco(mutex_);
    for (auto& attesa : servite) {
        attesa->esito = esito;
        // Woken on its own executor, where its wait runs; the attesa lives as long as this handler.
        asio::post(attesa->sveglia.get_executor(), [attesa] { attesa->sveglia.cancel(); });
    }
    --in_corso_;
    auto& c = conti_[conto];
    c.in_costruzione = false;
    if (!c.attese.empty()) turni_.push_back(conto);  // behind every account that came meanwhile
    else conti_.erase(conto);
    avvia();
}

}  // namespace tessivar::servizio
