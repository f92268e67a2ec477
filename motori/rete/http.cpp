/*
 * Carries out one HTTP request on libcurl, on the calling thread, and turns the way it ended into
 * an Esito. esegui builds the header list, sets the options on an easy handle and passes it to
 * conduci, which drives a multi handle until libcurl reports the end, a stop is asked for or a
 * limit runs out. Meanwhile the two receive callbacks write status, headers and body into the
 * Trasferimento, whose `ultimo` and `intestazioni_finite` steer the loop's time checks. They run
 * inside curl_multi_perform, on the same thread, so this state needs no lock.
 */
#include "motori/rete/http.hpp"

#include "motori/rete/json.hpp"

#include <curl/curl.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace tessivar::rete {

namespace {

using Orologio = std::chrono::steady_clock;

// A failed initialisation throws out of call_once, which leaves the flag unset, so the next
// transfer tries again.
void prepara_curl() {
    static std::once_flag una_volta;
    std::call_once(una_volta, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("client HTTP");
    });
}

// The header lines handed to libcurl; every copy is wiped when the transfer is over (one may hold a token).
struct Intestazioni {
    curl_slist* lista = nullptr;
    Intestazioni() = default;
    Intestazioni(const Intestazioni&) = delete;
    Intestazioni& operator=(const Intestazioni&) = delete;
    ~Intestazioni() {
        for (auto* p = lista; p; p = p->next) sodium_memzero(p->data, std::char_traits<char>::length(p->data));
        curl_slist_free_all(lista);
    }
    bool aggiungi(const char* riga) {
        // libcurl copies the line; on failure it returns null and leaves the old list intact, so
        // `lista` changes only on success and the destructor still frees the earlier lines.
        auto* nuova = curl_slist_append(lista, riga);
        if (!nuova) return false;
        lista = nuova;
        return true;
    }
};

bool forma_intestazioni(Intestazioni& h, const Richiesta& r) {
    if (r.bearer) {
        std::string riga;
        // Room for the whole line up front: growing during the appends would leave a piece of the
        // token in freed memory. A token of 6 bytes reserves 22 + 6 + 1 = 29.
        riga.reserve(std::string_view("Authorization: Bearer ").size() + r.bearer->size() + 1);
        riga.append("Authorization: Bearer ").append(r.bearer->testo());
        const bool ok = h.aggiungi(riga.c_str());
        // Comes before the check of `ok`, so that the failing path wipes the line too.
        cancella_tutto(riga);
        if (!ok) return false;
    }
    for (const auto& riga : r.intestazioni)
        if (!h.aggiungi(riga.c_str())) return false;
    return true;
}

struct Trasferimento {
    Trasferimento(const Richiesta& richiesta, CURL* maniglia) : r(richiesta), h(maniglia) {}

    const Richiesta& r;
    CURL* h = nullptr;
    Risposta risposta;
    std::size_t byte_intestazioni = 0;
    bool troppo = false;
    Orologio::time_point ultimo = Orologio::now();

    void annota_stato() {
        if (risposta.stato != 0) return;
        long stato = 0;
        if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &stato) == CURLE_OK) risposta.stato = stato;
    }
};

std::string_view senza_spazi(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// One header line; a status line starts a new head (an interim 1xx answer leaves its own behind).
std::size_t ricevi_intestazione(char* dati, std::size_t, std::size_t n, void* utente) {
    auto& t = *static_cast<Trasferimento*>(utente);
    t.ultimo = Orologio::now();
    // Summed over the whole transfer and not reset by a new status line, so interim heads count
    // towards the same cap.
    t.byte_intestazioni += n;
    if (t.byte_intestazioni > massimo_intestazioni) {
        t.troppo = true;
        return 0;  // ends the transfer with an error
    }
    const std::string_view riga(dati, n);
    if (riga.starts_with("HTTP/")) {
        t.risposta.intestazioni.clear();
        t.risposta.intestazioni_finite = false;
        t.risposta.stato = 0;
    } else if (riga == "\r\n" || riga == "\n") {
        long stato = 0;
        curl_easy_getinfo(t.h, CURLINFO_RESPONSE_CODE, &stato);  // 0 when unknown: the head is then no final one
        // With a 103 head followed by a 200 one, the first blank line leaves this false, the next
        // status line clears the 103's headers, and the second blank line completes the head.
        t.risposta.intestazioni_finite = stato >= 200;
        if (t.risposta.intestazioni_finite) t.risposta.stato = stato;
    } else if (const auto due_punti = riga.find(':'); due_punti != std::string_view::npos) {
        std::string nome(riga.substr(0, due_punti));
        std::transform(nome.begin(), nome.end(), nome.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        t.risposta.intestazioni.emplace_back(std::move(nome), senza_spazi(riga.substr(due_punti + 1)));
    }
    return n;
}

// Returning less than `n` makes libcurl end the transfer with CURLE_WRITE_ERROR; `troppo` then
// tells a passed cap from a `su_corpo` that said no. The cap holds only for a body collected here,
// not for a streamed one.
std::size_t ricevi_corpo(char* dati, std::size_t, std::size_t n, void* utente) {
    auto& t = *static_cast<Trasferimento*>(utente);
    t.ultimo = Orologio::now();
    t.annota_stato();
    if (t.r.su_corpo) return t.r.su_corpo(t.risposta.stato, std::string_view(dati, n)) ? n : 0;
    // Checked before the append, so the stored body never passes the cap: with a cap of 16 and 10
    // bytes held, 6 more fit and 7 end the transfer.
    if (t.risposta.corpo.size() + n > t.r.limiti.massimo_corpo) {
        t.troppo = true;
        return 0;
    }
    t.risposta.corpo.append(dati, n);
    return n;
}

bool imposta(Trasferimento& t, const Intestazioni& intestazioni) {
    const auto& r = t.r;
    CURL* c = t.h;
    // The chain stops at the first option libcurl refuses. The header list and `t` are passed as
    // bare pointers, so both must outlive the transfer. NOSIGNAL matters because transfers run on
    // several threads, where libcurl's use of signals for timeouts would interfere.
    bool ok = curl_easy_setopt(c, CURLOPT_URL, r.url.c_str()) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, r.protocolli.c_str()) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_USERAGENT, agente_http) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.limiti.attesa_connessione.count())) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(r.limiti.attesa_totale.count())) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_HTTPHEADER, intestazioni.lista) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, ricevi_corpo) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, ricevi_intestazione) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_HEADERDATA, &t) == CURLE_OK;
    // Lets libcurl refuse an announced length over the cap before the body arrives; a body without
    // a length is left to the check in ricevi_corpo.
    if (ok && !r.su_corpo)
        ok = curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(r.limiti.massimo_corpo)) == CURLE_OK;
    // libcurl keeps this pointer without copying the bytes, and needs the explicit size because a
    // string_view need not end in a zero byte.
    if (ok && r.corpo)
        ok = curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.corpo->data()) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.corpo->size())) == CURLE_OK;
    // libcurl already sends POST with a body and GET without one; another method, such as PUT, has
    // to be named.
    if (ok && r.metodo != (r.corpo ? "POST" : "GET"))
        ok = curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.metodo.c_str()) == CURLE_OK;
    return ok;
}

// The codes grouped under NonInviato arise before the request is sent. A timeout depends on the
// head: Scaduto while it is incomplete, Interrotto after. A code not listed becomes Interrotto,
// which leaves open whether the server got the request.
Esito giudica(CURLcode codice, const Trasferimento& t) {
    switch (codice) {
        case CURLE_OK: return Esito::Risposta;
        case CURLE_OPERATION_TIMEDOUT: return t.risposta.intestazioni_finite ? Esito::Interrotto : Esito::Scaduto;
        case CURLE_FILESIZE_EXCEEDED: return Esito::TroppoGrande;
        case CURLE_WRITE_ERROR: return t.troppo ? Esito::TroppoGrande : Esito::Interrotto;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION: return Esito::NonInviato;
        default: return Esito::Interrotto;
    }
}

// Our own limits, which libcurl has no option for; the outcome when one ran out.
std::optional<Esito> limite_superato(const Trasferimento& t, Orologio::time_point inizio, Orologio::time_point ora) {
    // Until the head is complete only `attesa_intestazioni` counts, measured from the start;
    // afterwards only the silence since `ultimo` does.
    const auto& l = t.r.limiti;
    if (!t.risposta.intestazioni_finite)
        return l.attesa_intestazioni.count() > 0 && ora - inizio >= l.attesa_intestazioni ? std::optional(Esito::Scaduto)
                                                                                            : std::nullopt;
    return l.silenzio_oltre(ora - t.ultimo) ? std::optional(Esito::Interrotto) : std::nullopt;
}

// How long the next wait may last: up to the nearest of our limits, and no longer than one control step.
int prossima_attesa_ms(const Trasferimento& t, Orologio::time_point inizio, Orologio::time_point ora) {
    auto attesa = Orologio::duration(passo_controllo);
    const auto& l = t.r.limiti;
    if (!t.risposta.intestazioni_finite && l.attesa_intestazioni.count() > 0)
        attesa = std::min<Orologio::duration>(attesa, inizio + l.attesa_intestazioni - ora);
    if (t.risposta.intestazioni_finite && l.silenzio_massimo.count() > 0)
        attesa = std::min<Orologio::duration>(attesa, t.ultimo + l.silenzio_massimo - ora);
    // Rounded up so that the wait does not end just short of the limit: with 179.6 ms left it
    // lasts 180. The floor of 1 ms replaces a zero or negative wait, and carries the loop past the
    // exact instant that silenzio_oltre does not yet count as too long.
    return static_cast<int>(std::clamp<long long>(std::chrono::ceil<milliseconds>(attesa).count(), 1, passo_controllo.count()));
}

struct LiberaMulti {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct LiberaEasy {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

// Drives one transfer to its end with a multi handle, which a stop request wakes at once.
Esito conduci(Trasferimento& t, const std::stop_token& fermo) {
    std::unique_ptr<CURLM, LiberaMulti> m(curl_multi_init());
    if (!m || curl_multi_add_handle(m.get(), t.h) != CURLM_OK) return Esito::NonInviato;
    struct Stacca {
        CURLM* m;
        CURL* h;
        ~Stacca() { curl_multi_remove_handle(m, h); }
    } stacca{m.get(), t.h};
    // Destruction runs in reverse: the callback goes first, waiting for a wakeup in progress, then
    // the easy handle is detached, then the multi handle is freed. Declared earlier, the callback
    // could wake a multi handle already gone.
    std::stop_callback sveglia(fermo, [mm = m.get()] { curl_multi_wakeup(mm); });
    const auto inizio = Orologio::now();
    for (;;) {
        int attivi = 0;
        if (curl_multi_perform(m.get(), &attivi) != CURLM_OK) return Esito::Interrotto;
        int in_coda = 0;
        // Read before the stop check, so a transfer that finished in this pass keeps its own
        // outcome even if a stop came meanwhile.
        while (CURLMsg* msg = curl_multi_info_read(m.get(), &in_coda))
            if (msg->msg == CURLMSG_DONE) {
                const auto esito = giudica(msg->data.result, t);
                // libcurl takes a connection closed in the middle of the head for a finished answer.
                return esito == Esito::Risposta && !t.risposta.intestazioni_finite ? Esito::Interrotto : esito;
            }
        if (fermo.stop_requested() || (t.r.continua && !t.r.continua())) return Esito::Fermato;
        const auto ora = Orologio::now();
        if (auto superato = limite_superato(t, inizio, ora)) return *superato;
        // Returns early on socket activity or a wakeup. A wakeup sent before the wait begins still
        // ends it, so a stop arriving just after the check is not lost.
        if (curl_multi_poll(m.get(), nullptr, 0, prossima_attesa_ms(t, inizio, ora), nullptr) != CURLM_OK)
            return Esito::Interrotto;
    }
}

}  // namespace

const char* protocolli_build() {
#ifdef TESSIVAR_PROVE
    return "http,https";
#else
    return "https";
#endif
}

const char* descrivi(Esito esito) {
    switch (esito) {
        case Esito::Risposta: return "answered";
        case Esito::Scaduto: return "timed out";
        case Esito::TroppoGrande: return "answer too large";
        case Esito::NonInviato: return "could not connect";
        case Esito::Interrotto: return "connection broken";
        case Esito::Fermato: return "stopped";
    }
    return "unknown";
}

// The comparison is exact and stored names are in lower case, so `nome` must be too. The first of
// several equal headers wins, and the view lasts only as long as this Risposta's headers.
std::optional<std::string_view> Risposta::intestazione(std::string_view nome) const {
    for (const auto& [n, v] : intestazioni)
        if (n == nome) return v;
    return std::nullopt;
}

Risposta esegui(const Richiesta& richiesta, std::stop_token fermo) {
    prepara_curl();
    std::unique_ptr<CURL, LiberaEasy> h(curl_easy_init());
    if (!h) return {};
    Trasferimento t{richiesta, h.get()};
    Intestazioni intestazioni;
    if (!forma_intestazioni(intestazioni, richiesta) || !imposta(t, intestazioni)) {
        t.risposta.esito = Esito::Interrotto;  // a request that cannot be formed counts as a failed send
        return std::move(t.risposta);
    }
    t.risposta.esito = conduci(t, fermo);
    // A partial body is not handed out; the status and headers that did arrive stay.
    if (t.risposta.esito != Esito::Risposta) cancella_tutto(t.risposta.corpo);
    return std::move(t.risposta);
}

boost::asio::awaitable<Risposta> invia(runtime::FiliPropri& fili, std::shared_ptr<const Richiesta> richiesta) {
    // The closure holds a share of the request, since esegui works on a reference to it; the bytes
    // behind `corpo` are only viewed and are not kept alive by this.
    auto lavoro = [richiesta = std::move(richiesta)](std::stop_token fermo) { return esegui(*richiesta, std::move(fermo)); };
    return runtime::in_filo_proprio(fili, std::move(lavoro));
}

}  // namespace tessivar::rete
