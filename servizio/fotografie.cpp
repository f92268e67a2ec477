#include "servizio/fotografie.hpp"

#include "servizio/file_anonimi.hpp"

#include <boost/asio/post.hpp>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace tessivar::servizio {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds attesa_spazio{2};  // as a request body waits for room

// Whether `file` holds exactly `testo`: read back from the page cache, far cheaper than the build that made it.
bool stesso_testo(const FileTemporaneo& file, std::string_view testo) {
    if (file.dimensione() != testo.size()) return false;
    std::array<char, 64 * 1024> pezzo;
    for (std::size_t letti = 0; letti < testo.size();) {
        auto n = ::pread(file.descrittore(), pezzo.data(), std::min(pezzo.size(), testo.size() - letti),
                         static_cast<off_t>(letti));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (std::memcmp(pezzo.data(), testo.data() + letti, static_cast<std::size_t>(n)) != 0) return false;
        letti += static_cast<std::size_t>(n);
    }
    return true;
}

// Whether a built answer is `risposta`, byte for byte.
bool stessa(const Fotografia& fatta, const Risposta& risposta) {
    if (fatta.risposta.stato != risposta.stato || fatta.risposta.etag != risposta.etag) return false;
    return fatta.file ? stesso_testo(*fatta.file, risposta.corpo) : fatta.risposta.corpo == risposta.corpo;
}

// Whether a file can be made in `cartella` now (a full disk aside, which is met while writing).
bool cartella_usabile(const std::string& cartella) {
    int fd = file_anonimo(cartella);
    segnala_cartella(fd >= 0, errno);
    if (fd < 0) return false;
    ::close(fd);  // unlinked: nothing to do about a failure
    return true;
}

// Room of `r` for a text being kept, at once or waited for on this pool thread as a request body waits for it (in
// the budget's queue, by the same rule), within `attesa_spazio`; none after that.
Permesso attendi_spazio(Impegno& impegno, Risorsa r, std::size_t byte) {
    if (auto posto = impegno.prendi(r, byte)) return posto;
    struct Segnale {
        std::mutex mutex;
        std::condition_variable cv;
        bool dato = false;
    };
    auto segnale = std::make_shared<Segnale>();
    auto attesa = impegno.accoda(r, byte, [segnale] {
        {
            std::lock_guard blocco(segnale->mutex);
            segnale->dato = true;
        }
        segnale->cv.notify_one();
    });
    {
        std::unique_lock blocco(segnale->mutex);
        segnale->cv.wait_for(blocco, attesa_spazio, [&] { return segnale->dato; });
    }
    return impegno.lascia(r, attesa);
}

}  // namespace

std::shared_ptr<const FileTemporaneo> FileTemporaneo::scrivi(const std::string& cartella, std::string_view testo) {
    int fd = file_anonimo(cartella);
    if (fd < 0) {
        segnala_cartella(false, errno);
        return nullptr;
    }
    segnala_cartella(true, 0);
    std::shared_ptr<const FileTemporaneo> file(new FileTemporaneo(fd, testo.size()));
    for (std::size_t scritti = 0; scritti < testo.size();) {
        auto n = ::write(fd, testo.data() + scritti, testo.size() - scritti);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return nullptr;  // a full disk: no file (the caller keeps the text within the budget, or refuses)
        scritti += static_cast<std::size_t>(n);
    }
    return file;
}

FileTemporaneo::~FileTemporaneo() {
    ::close(fd_);  // nothing to do about a failure: the file is unlinked and read only through this descriptor
}

Fotografie::Fotografie(asio::thread_pool& pool, std::size_t costruzioni_massime, std::string cartella,
                       Bilanci& bilanci)
    : pool_(pool),
      costruzioni_massime_(costruzioni_massime),
      cartella_(cartella.empty() ? cartella_temporanea() : std::move(cartella)),
      bilanci_(bilanci) {}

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

std::shared_ptr<const Fotografia> Fotografie::esegui(const std::string& conto, const Costruzione& f) {
    auto risposta = f();
    if (risposta.corpo.size() < fotografia_grande) {
        return std::make_shared<const Fotografia>(Fotografia{std::move(risposta), nullptr, nullptr, nullptr});
    }
    auto fatta = conserva(conto, std::move(risposta));
    // What the build took from the heap, in many pieces and in this thread's arena, goes back to the system.
    malloc_trim(0);
    return fatta;
}

// A large text kept for its readers: the one they already hold when it is the same (an unchanged vault builds the
// same bytes), else in a file of its own, else in memory within the budget; refused when none of these can be had.
std::shared_ptr<const Fotografia> Fotografie::conserva(const std::string& conto, Risposta risposta) {
    std::shared_ptr<const Fotografia> ultima;
    {
        std::lock_guard blocco(mutex_);
        if (auto i = ultime_.find(conto); i != ultime_.end()) ultima = i->second.lock();
    }
    // The account's builds never run two at once, so nothing replaces its last text meanwhile.
    if (ultima && stessa(*ultima, risposta)) return ultima;
    Fotografia fatta{std::move(risposta), nullptr, nullptr, nullptr};
    auto& corpo = fatta.risposta.corpo;
    Impegno impegno(bilanci_, conto);
    // Held by readers that may stall for as long as their write deadline allows: only within a budget, and never
    // past an account's share of it. On disk when the folder takes files; else, or when that fails, in memory.
    auto entra = [&](Risorsa r) { return corpo.size() <= bilanci_.totale(r) / 2; };
    if (entra(Risorsa::disco) && cartella_usabile(cartella_)) fatta.disco = attendi_spazio(impegno, Risorsa::disco, corpo.size());
    if (fatta.disco && (fatta.file = FileTemporaneo::scrivi(cartella_, corpo))) {
        std::string().swap(corpo);
    } else {
        fatta.disco.reset();
        if (entra(Risorsa::memoria)) fatta.memoria = attendi_spazio(impegno, Risorsa::memoria, corpo.size());
        if (!fatta.memoria) {
            std::fprintf(stderr, "tessivar-sync: no temporary file in %s and no room in the memory budget: a snapshot "
                                 "is refused\n", cartella_.c_str());
            return std::make_shared<const Fotografia>(
                Fotografia{{503, "{\"errore\":\"occupato\"}", {}}, nullptr, nullptr, nullptr});
        }
    }
    auto nuova = std::make_shared<const Fotografia>(std::move(fatta));
    std::lock_guard blocco(mutex_);
    ultime_[conto] = nuova;
    if (ultime_.size() >= 2 * ultime_dopo_pulizia_ + 16) {
        std::erase_if(ultime_, [](const auto& voce) { return voce.second.expired(); });
        ultime_dopo_pulizia_ = ultime_.size();
    }
    return nuova;
}

void Fotografie::costruisci(const std::string& conto, Costruzione f,
                            std::deque<std::shared_ptr<AttesaFotografia>> servite) {
    std::shared_ptr<const Fotografia> esito;
    try {
        esito = esegui(conto, f);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tessivar-sync: snapshot: %s\n", e.what());
        esito = std::make_shared<const Fotografia>(
            Fotografia{{500, "{\"errore\":\"interno\"}", {}}, nullptr, nullptr, nullptr});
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
