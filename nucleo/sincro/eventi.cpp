#include "nucleo/sincro/eventi.hpp"

#include "nucleo/sincro/dispositivi.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <sodium.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <atomic>
#include <chrono>

namespace tessivar::nucleo {

namespace asio = boost::asio;
using Orologio = std::chrono::steady_clock;

namespace {

constexpr std::size_t massimo_righe = 65'536;
constexpr std::size_t massimo_corpo_errore = 65'536;
constexpr auto silenzio_massimo = std::chrono::seconds(60);   // the server sends a comment every 25 s
constexpr auto attesa_corpo_errore = std::chrono::seconds(10);
constexpr auto pausa_minima = std::chrono::seconds(1);
constexpr auto pausa_massima = std::chrono::seconds(60);
constexpr auto tentativo_lungo = std::chrono::seconds(30);    // a connection that lasted this long resets the pause
constexpr auto passo_pausa = std::chrono::milliseconds(250);
constexpr auto attesa_chiave = std::chrono::seconds(5);
constexpr auto dopo_registrazione_fallita = std::chrono::seconds(30);

std::string senza_spazi_unicode(const std::string& s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto n = static_cast<std::int32_t>(s.size());
    std::int32_t inizio = 0, fine = n;
    while (inizio < fine) {
        std::int32_t i = inizio;
        UChar32 c;
        U8_NEXT(p, i, fine, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        inizio = i;
    }
    while (fine > inizio) {
        std::int32_t i = fine;
        UChar32 c;
        U8_PREV(p, inizio, i, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        fine = i;
    }
    return s.substr(static_cast<std::size_t>(inizio), static_cast<std::size_t>(fine - inizio));
}

}  // namespace

bool LettoreEventi::aggiungi(std::string_view byte) {
    buffer_.append(byte);
    if (buffer_.size() > massimo_righe) return false;
    for (auto lf = buffer_.find('\n'); lf != std::string::npos; lf = buffer_.find('\n')) {
        std::string testo = testo_utf8(std::string_view(buffer_).substr(0, lf + 1));
        buffer_.erase(0, lf + 1);
        while (!testo.empty() && (testo.back() == '\n' || testo.back() == '\r')) testo.pop_back();
        riga(std::move(testo));
    }
    return true;
}

void LettoreEventi::riga(std::string testo) {
    if (testo.starts_with("event:")) {
        evento_ = senza_spazi_unicode(testo.substr(6));
    } else if (testo.starts_with("data:")) {
        dati_ = senza_spazi_unicode(testo.substr(5));
    } else if (testo.empty()) {
        if (evento_ == "novita") {
            const auto dati = nlohmann::json::parse(dati_, nullptr, false);
            if (dati.is_object() && dati.contains("contatore") && dati["contatore"].is_number_unsigned())
                novita_(dati["contatore"].get<std::uint64_t>());
        }
        evento_.clear();
        dati_.clear();
    }
}

namespace {

enum class Fine : std::uint8_t { Stop, Rifiutato, Finito, SenzaToken, NonInviato, Errore };

struct Connessione {
    Sincro* s = nullptr;
    std::string uid;
    std::uint64_t generazione = 0;
    std::unique_ptr<LettoreEventi> lettore;
    long stato = 0;
    Orologio::time_point ultimo{};
    std::string corpo_errore;
    bool stop = false;
    bool troppo = false;
};

bool sessione_finita(Sincro& s, const std::string& uid, std::uint64_t generazione) {
    return sessione_valida(s, uid, generazione).has_value();
}

void annota_stato(Connessione& c, CURL* h) {
    if (c.stato != 0) return;
    long stato = 0;
    if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &stato) == CURLE_OK && stato != 0) {
        c.stato = stato;
        c.ultimo = Orologio::now();
    }
}

struct Maniglia {
    Connessione* c;
    CURL* h;
};

std::size_t ricevi(char* dati, std::size_t, std::size_t n, void* utente) {
    auto& m = *static_cast<Maniglia*>(utente);
    auto& c = *m.c;
    annota_stato(c, m.h);
    if (c.stato != 200) {
        c.corpo_errore.append(dati, std::min(n, massimo_corpo_errore - std::min(massimo_corpo_errore, c.corpo_errore.size())));
        return c.corpo_errore.size() >= massimo_corpo_errore ? 0 : n;
    }
    c.ultimo = Orologio::now();
    if (!c.lettore->aggiungi(std::string_view(dati, n))) {
        c.troppo = true;
        return 0;
    }
    return n;
}

// Called by libcurl about once a second and on every transfer step: the stop test, the silence limit, and the
// deadline of an error body.
int avanzamento(void* utente, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& m = *static_cast<Maniglia*>(utente);
    auto& c = *m.c;
    annota_stato(c, m.h);
    if (c.stato == 0) return 0;
    const auto ora = Orologio::now();
    if (c.stato != 200) return ora - c.ultimo > attesa_corpo_errore ? 1 : 0;
    if (sessione_finita(*c.s, c.uid, c.generazione)) {
        c.stop = true;
        return 1;
    }
    return ora - c.ultimo > silenzio_massimo ? 1 : 0;
}

struct EsitoConnessione {
    Fine fine = Fine::NonInviato;
    long stato = 0;
};

// One connection, on a thread of the blocking pool, until the stream ends.
EsitoConnessione connetti(Connessione& c, const std::string& url, const Segreto& token, const std::string& dispositivo) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
    if (!h) return {};
    Maniglia m{&c, h.get()};
    std::string autorizzazione = "Authorization: Bearer " + std::string(token.testo());
    curl_slist* intestazioni = nullptr;
    for (const std::string& riga : {autorizzazione, "X-Dispositivo: " + dispositivo, std::string("Accept: text/event-stream")})
        if (auto* nuova = curl_slist_append(intestazioni, riga.c_str())) intestazioni = nuova;
    cancella(autorizzazione);
#ifdef TESSIVAR_PROVE
    constexpr const char* protocolli = "http,https";
#else
    constexpr const char* protocolli = "https";
#endif
    const bool ok = intestazioni && curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str()) == CURLE_OK &&
                    curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, protocolli) == CURLE_OK &&
                    curl_easy_setopt(h.get(), CURLOPT_USERAGENT, agente_http) == CURLE_OK &&
                    curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT, attesa_connessione_sync_s) == CURLE_OK &&
                    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                    curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, intestazioni) == CURLE_OK &&
                    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, ricevi) == CURLE_OK &&
                    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &m) == CURLE_OK &&
                    curl_easy_setopt(h.get(), CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
                    curl_easy_setopt(h.get(), CURLOPT_XFERINFOFUNCTION, avanzamento) == CURLE_OK &&
                    curl_easy_setopt(h.get(), CURLOPT_XFERINFODATA, &m) == CURLE_OK;
    const CURLcode esito = ok ? curl_easy_perform(h.get()) : CURLE_FAILED_INIT;
    for (auto* p = intestazioni; p; p = p->next) sodium_memzero(p->data, std::char_traits<char>::length(p->data));
    curl_slist_free_all(intestazioni);
    annota_stato(c, h.get());
    if (c.stop) return {Fine::Stop, c.stato};
    if (c.stato == 0) return {Fine::NonInviato, 0};
    if (c.stato == 200) return {Fine::Finito, 200};
    (void)esito;  // an error body cut at its limit or deadline counts with what arrived
    const auto errore = errore_dal_server({static_cast<std::uint16_t>(c.stato), testo_utf8(c.corpo_errore), std::nullopt});
    if (errore.stato == 403 && errore.codice == "dispositivo") return {Fine::Rifiutato, c.stato};
    return {Fine::Errore, c.stato};
}

asio::awaitable<EsitoConnessione> un_tentativo(Sincro& s, const std::string& uid, std::uint64_t generazione, bool rinnova) {
    auto token = co_await s.account->token_valido(rinnova);
    if (std::holds_alternative<ErroreAccount>(token)) co_return EsitoConnessione{Fine::SenzaToken, 0};
    auto id = s.cliente->intestazione_dispositivo();
    if (std::holds_alternative<ErroreRichiesta>(id)) co_return EsitoConnessione{Fine::SenzaToken, 0};
    auto c = std::make_shared<Connessione>();
    c->s = &s;
    c->uid = uid;
    c->generazione = generazione;
    c->lettore = std::make_unique<LettoreEventi>([&s, uid](std::uint64_t contatore) { su_novita(s, uid, contatore); });
    auto segreto = std::make_shared<Segreto>(std::get<Segreto>(std::move(token)));
    auto url = std::make_shared<std::string>(s.cliente->base() + "/v1/eventi");
    auto dispositivo = std::make_shared<std::string>(std::get<std::string>(std::move(id)));
    auto lavoro = [c, url, segreto, dispositivo] { return connetti(*c, *url, *segreto, *dispositivo); };
    auto esito = co_await runtime::in_bloccante(s.bloccante, std::move(lavoro));
    *segreto = Segreto();
    co_return esito;
}

asio::awaitable<void> dormi(Orologio::duration durata) {
    asio::steady_timer t(co_await asio::this_coro::executor, durata);
    co_await t.async_wait(asio::use_awaitable);
}

// The connection loop of one listening period; true when the server refused this device.
asio::awaitable<bool> ciclo_connessioni(Sincro& s, const std::string& uid, std::uint64_t generazione) {
    auto pausa = Orologio::duration(pausa_minima);
    bool rinnova = false;
    for (;;) {
        const auto inizio = Orologio::now();
        const auto esito = co_await un_tentativo(s, uid, generazione, rinnova);
        if (esito.fine == Fine::Stop) co_return false;
        if (esito.fine == Fine::Rifiutato) co_return true;
        rinnova = esito.fine == Fine::Finito || (esito.fine == Fine::Errore && esito.stato == 401);
        if (Orologio::now() - inizio > tentativo_lungo) pausa = pausa_minima;
        const auto scadenza = Orologio::now() + pausa;
        while (Orologio::now() < scadenza) {
            if (sessione_finita(s, uid, generazione)) co_return false;
            co_await dormi(passo_pausa);
        }
        pausa = std::min<Orologio::duration>(pausa * 2, pausa_massima);
    }
}

}  // namespace

asio::awaitable<void> ascolta_eventi(std::shared_ptr<Sincro> s) {
    while (!s->fermato()) {
        const auto utente = s->account->uid_corrente();
        bool con_chiave = false;
        if (utente) {
            auto letta = co_await chiave_dal_portachiavi(*s, *utente);
            const auto* chiave = std::get_if<std::optional<Segreto>>(&letta);
            con_chiave = chiave && chiave->has_value();
        }
        if (!con_chiave) {
            (void)co_await runtime::con_scadenza(s->avviso_chiave.attendi(), attesa_chiave);
            continue;
        }
        if (s->fermato()) break;
        auto registrato = co_await registra_dispositivo(*s, *utente, false);
        if (registrato) {
            co_await dormi(dopo_registrazione_fallita);
            continue;
        }
        const auto generazione = s->generazione_sync.load();
        const bool rifiutato = co_await ciclo_connessioni(*s, *utente, generazione);
        if (rifiutato && !sessione_finita(*s, *utente, generazione)) co_await dimentica_dispositivo(*s, *utente);
    }
}

}  // namespace tessivar::nucleo
