#include "nucleo/server/server.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <curl/curl.h>
#include <sodium.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace tessivar::nucleo {

namespace asio = boost::asio;

std::string url_sync_build() {
#ifdef TESSIVAR_PROVE
    if (const char* v = std::getenv("TESSIVAR_SYNC_URL");
        v && (std::string_view(v).starts_with("https://") || std::string_view(v).starts_with("http://127.0.0.1:")))
        return v;
#endif
    return TESSIVAR_SYNC_URL;
}

std::string togli_barre_finali(std::string base) {
    while (!base.empty() && base.back() == '/') base.pop_back();  // "/" is one byte and never part of another
    return base;
}

std::string testo_utf8(std::string_view byte) {
    std::string uscita;
    icu::UnicodeString::fromUTF8(icu::StringPiece(byte.data(), static_cast<std::int32_t>(byte.size())))
        .toUTF8String(uscita);
    return uscita;
}

std::optional<std::string> etag_accettabile(std::string_view valore) {
    const bool stampabile = std::all_of(valore.begin(), valore.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == 0x09 || (b >= 0x20 && b <= 0x7E);
    });
    if (!stampabile) return std::nullopt;
    return std::string(valore);
}

ClienteServer::ClienteServer(std::string base, std::shared_ptr<Account> account, runtime::asio::thread_pool& bloccante)
    : base_(togli_barre_finali(std::move(base))), account_(std::move(account)), bloccante_(bloccante) {
    static std::once_flag una_volta;
    std::call_once(una_volta, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("client HTTP");
    });
}

std::optional<std::string> ClienteServer::id_dispositivo() const {
    std::lock_guard lock(mutex_dispositivo_);
    return id_dispositivo_;
}

void ClienteServer::imposta_dispositivo(std::optional<std::string> id) {
    std::lock_guard lock(mutex_dispositivo_);
    id_dispositivo_ = std::move(id);
}

std::variant<std::string, ErroreRichiesta> ClienteServer::intestazione_dispositivo() const {
    auto id = id_dispositivo();
    if (!id) return ErroreRichiesta{ErroreAccount{ErroreAccount::Tipo::ServeLogin, {}}};
    return std::move(*id);
}

std::shared_ptr<ClienteServer> client_server_sync(std::string base, std::shared_ptr<Account> account,
                                                  runtime::asio::thread_pool& bloccante) {
    return std::make_shared<ClienteServer>(std::move(base), std::move(account), bloccante);
}

namespace {

#ifdef TESSIVAR_PROVE
constexpr const char* protocolli_sync = "http,https";  // the test server on loopback speaks plain HTTP
#else
constexpr const char* protocolli_sync = "https";
#endif

struct Ricezione {
    std::string corpo;
    std::optional<std::string> etag;
    bool intestazioni_finite = false;
    bool troppo = false;
};

std::size_t ricevi_corpo(char* dati, std::size_t, std::size_t n, void* utente) {
    auto& r = *static_cast<Ricezione*>(utente);
    if (r.corpo.size() + n > massimo_risposta_sync) {
        r.troppo = true;
        return 0;  // ends the transfer with an error
    }
    r.corpo.append(dati, n);
    return n;
}

std::string_view senza_spazi(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// One header line; a status line starts a new head (an interim 100 answer leaves its own behind).
std::size_t ricevi_intestazione(char* dati, std::size_t, std::size_t n, void* utente) {
    auto& r = *static_cast<Ricezione*>(utente);
    const std::string_view riga(dati, n);
    if (riga.starts_with("HTTP/")) {
        r.etag.reset();
        r.intestazioni_finite = false;
    } else if (riga == "\r\n" || riga == "\n") {
        r.intestazioni_finite = true;
    } else if (const auto due_punti = riga.find(':'); due_punti != std::string_view::npos) {
        std::string nome(riga.substr(0, due_punti));
        std::transform(nome.begin(), nome.end(), nome.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (nome == "etag") r.etag = etag_accettabile(senza_spazi(riga.substr(due_punti + 1)));
    }
    return n;
}

struct Tentativo {
    EsitoTrasporto esito = EsitoTrasporto::NonInviato;
    RispostaServer risposta;
};

struct Intestazioni {
    curl_slist* lista = nullptr;
    ~Intestazioni() {
        for (auto* p = lista; p; p = p->next) sodium_memzero(p->data, std::char_traits<char>::length(p->data));
        curl_slist_free_all(lista);
    }
    bool aggiungi(const char* riga) {
        auto* nuova = curl_slist_append(lista, riga);
        if (!nuova) return false;
        lista = nuova;
        return true;
    }
};

const char* nome_metodo(RichiestaServer::Metodo m) {
    switch (m) {
        case RichiestaServer::Metodo::Get: return "GET";
        case RichiestaServer::Metodo::Post: return "POST";
        case RichiestaServer::Metodo::Put: return "PUT";
        case RichiestaServer::Metodo::Delete: return "DELETE";
    }
    return "GET";
}

bool forma_intestazioni(Intestazioni& h, const RichiestaServer& richiesta, const Segreto& token,
                        const std::optional<std::string>& dispositivo) {
    std::string autorizzazione;
    autorizzazione.reserve(std::string_view("Authorization: Bearer ").size() + token.size() + 1);
    autorizzazione.append("Authorization: Bearer ").append(token.testo());
    const bool ok = h.aggiungi(autorizzazione.c_str());
    cancella(autorizzazione);
    if (!ok) return false;
    if (dispositivo && !h.aggiungi(("X-Dispositivo: " + *dispositivo).c_str())) return false;
    for (const auto& [nome, valore] : richiesta.intestazioni)
        if (!h.aggiungi((nome + ": " + valore).c_str())) return false;
    if (richiesta.corpo && !(h.aggiungi("Content-Type: application/json") && h.aggiungi("Connection: close")))
        return false;
    return h.aggiungi("Expect:");  // the body goes with the head, without waiting for an interim answer
}

EsitoTrasporto giudica(CURLcode codice, const Ricezione& r) {
    switch (codice) {
        case CURLE_OK: return EsitoTrasporto::Risposta;
        case CURLE_OPERATION_TIMEDOUT:
            return r.intestazioni_finite ? EsitoTrasporto::Interrotto : EsitoTrasporto::Scaduto;
        case CURLE_WRITE_ERROR: return r.troppo ? EsitoTrasporto::TroppoGrande : EsitoTrasporto::Interrotto;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION: return EsitoTrasporto::NonInviato;
        default: return EsitoTrasporto::Interrotto;
    }
}

Tentativo esegui_tentativo(const std::string& url, const RichiestaServer& richiesta, const Segreto& token,
                           const std::optional<std::string>& dispositivo) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
    if (!h) return {};
    CURL* c = h.get();
    Ricezione r;
    Intestazioni intestazioni;
    bool ok = forma_intestazioni(intestazioni, richiesta, token, dispositivo) &&
              curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocolli_sync) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_USERAGENT, agente_http) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, attesa_connessione_sync_s) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_TIMEOUT, attesa_tentativo_sync_s) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_HTTPHEADER, intestazioni.lista) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, ricevi_corpo) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_WRITEDATA, &r) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, ricevi_intestazione) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_HEADERDATA, &r) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nome_metodo(richiesta.metodo)) == CURLE_OK;
    if (ok && richiesta.corpo) {
        ok = curl_easy_setopt(c, CURLOPT_POSTFIELDS, richiesta.corpo->data()) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(richiesta.corpo->size())) == CURLE_OK;
    }
    if (!ok) return {EsitoTrasporto::Interrotto, {}};  // a request that cannot be formed counts as a failed send
    const auto esito = giudica(curl_easy_perform(c), r);
    long stato = 0;
    if (esito != EsitoTrasporto::Risposta || curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &stato) != CURLE_OK)
        return {esito == EsitoTrasporto::Risposta ? EsitoTrasporto::Interrotto : esito, {}};
    return {EsitoTrasporto::Risposta, {static_cast<std::uint16_t>(stato), testo_utf8(r.corpo), std::move(r.etag)}};
}

// One attempt: a token, the device id, the transfer on the blocking pool; the token's copies are wiped after it.
asio::awaitable<std::variant<Tentativo, ErroreRichiesta>> un_tentativo(ClienteServer& client,
                                                                      std::shared_ptr<const std::string> url,
                                                                      std::shared_ptr<const RichiestaServer> richiesta,
                                                                      bool con_dispositivo, bool forza) {
    auto token = co_await client.account().token_valido(forza);
    if (auto* e = std::get_if<ErroreAccount>(&token)) co_return ErroreRichiesta{std::move(*e)};
    std::optional<std::string> dispositivo;
    if (con_dispositivo) {
        auto id = client.intestazione_dispositivo();
        if (auto* e = std::get_if<ErroreRichiesta>(&id)) co_return std::move(*e);
        dispositivo = std::get<std::string>(std::move(id));
    }
    auto segreto = std::make_shared<Segreto>(std::get<Segreto>(std::move(token)));
    // Built apart from the co_await: g++ 12 destroys a temporary function object inside a co_await twice.
    auto lavoro = [url, richiesta, segreto, dispositivo] { return esegui_tentativo(*url, *richiesta, *segreto, dispositivo); };
    auto esito = co_await runtime::in_bloccante(client.bloccante(), std::move(lavoro));
    *segreto = Segreto();
    co_return esito;
}

}  // namespace

asio::awaitable<EsitoRichiesta<RispostaServer>> invia_richiesta(ClienteServer& client, const RichiestaServer& richiesta,
                                                                bool con_dispositivo, bool forza) {
    const auto url = std::make_shared<const std::string>(client.base() + richiesta.percorso);
    const auto copia = std::make_shared<const RichiestaServer>(richiesta);
    for (int n = 0; n < tentativi_sync; ++n) {
        auto esito = co_await un_tentativo(client, url, copia, con_dispositivo, forza);
        if (std::holds_alternative<ErroreRichiesta>(esito)) co_return std::get<ErroreRichiesta>(std::move(esito));
        auto& tentativo = std::get<Tentativo>(esito);
        const bool ancora = tentativo.esito == EsitoTrasporto::NonInviato ||
                            (tentativo.esito == EsitoTrasporto::Interrotto && richiesta.ripetibile);
        if (tentativo.esito == EsitoTrasporto::Risposta) co_return std::move(tentativo.risposta);
        if (!ancora) co_return ErroreRichiesta{ErroreRete{}};
        asio::steady_timer pausa(co_await asio::this_coro::executor, client.pausa_tentativo(n));
        co_await pausa.async_wait(asio::use_awaitable);
    }
    co_return ErroreRichiesta{ErroreRete{}};
}

}  // namespace tessivar::nucleo
