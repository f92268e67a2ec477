#include "nucleo/server/server.hpp"

#include "motori/rete/http.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <unicode/unistr.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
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

ClienteServer::ClienteServer(std::string base, std::shared_ptr<Account> account, runtime::FiliPropri& fili)
    : base_(togli_barre_finali(std::move(base))), account_(std::move(account)), fili_(fili) {}

std::optional<std::string> ClienteServer::id_dispositivo() const {
    std::lock_guard lock(mutex_dispositivo_);
    return id_dispositivo_;
}

void ClienteServer::imposta_dispositivo(std::optional<std::string> id) {
    std::lock_guard lock(mutex_dispositivo_);
    id_dispositivo_ = std::move(id);
}

EsitoRichiesta<std::string> ClienteServer::intestazione_dispositivo() const {
    auto id = id_dispositivo();
    if (!id) return ErroreRichiesta{ErroreAccount{ErroreAccount::Tipo::ServeLogin, {}}};
    return std::move(*id);
}

std::shared_ptr<ClienteServer> client_server_sync(std::string base, std::shared_ptr<Account> account,
                                                  runtime::FiliPropri& fili) {
    return std::make_shared<ClienteServer>(std::move(base), std::move(account), fili);
}

namespace {

const char* nome_metodo(RichiestaServer::Metodo m) {
    switch (m) {
        case RichiestaServer::Metodo::Get: return "GET";
        case RichiestaServer::Metodo::Post: return "POST";
        case RichiestaServer::Metodo::Put: return "PUT";
        case RichiestaServer::Metodo::Delete: return "DELETE";
    }
    return "GET";
}

std::atomic<bool> risposta_grande_arrivata{false};

// An answer's body in a mapping of its own, grown as it arrives and unmapped whole when released. The transfer's
// thread is a new one each time: a large answer kept in its heap would stay there, in one more heap each time.
class CorpoMappato {
public:
    CorpoMappato() = default;
    CorpoMappato(const CorpoMappato&) = delete;
    CorpoMappato& operator=(const CorpoMappato&) = delete;
    ~CorpoMappato() {
        if (dati_) munmap(dati_, capienza_);
    }
    // False once the body would pass `massimo`, or without memory: the transfer then ends.
    bool aggiungi(std::string_view pezzo, std::size_t massimo) {
        if (pezzo.size() > massimo - usati_) {
            oltre_ = true;
            return false;
        }
        if (pezzo.size() > capienza_ - usati_ && !cresci(usati_ + pezzo.size())) return false;
        if (!pezzo.empty()) std::memcpy(dati_ + usati_, pezzo.data(), pezzo.size());
        usati_ += pezzo.size();
        return true;
    }
    std::string_view testo() const { return {dati_, usati_}; }
    bool oltre() const { return oltre_; }

private:
    bool cresci(std::size_t almeno) {
        std::size_t nuova = std::max<std::size_t>(capienza_, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
        while (nuova < almeno) nuova *= 2;
        void* p = dati_ ? mremap(dati_, capienza_, nuova, MREMAP_MAYMOVE)
                        : mmap(nullptr, nuova, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return false;
        dati_ = static_cast<char*>(p);
        capienza_ = nuova;
        return true;
    }
    char* dati_ = nullptr;
    std::size_t capienza_ = 0;
    std::size_t usati_ = 0;
    bool oltre_ = false;
};

// The transfer of one attempt; the token goes as the bearer, the device id and the caller's headers after it.
std::shared_ptr<rete::Richiesta> forma_richiesta(const std::string& url, const RichiestaServer& richiesta,
                                                 std::shared_ptr<const Segreto> token,
                                                 const std::optional<std::string>& dispositivo) {
    auto r = std::make_shared<rete::Richiesta>();
    r->metodo = nome_metodo(richiesta.metodo);
    r->url = url;
    r->bearer = std::move(token);
    r->limiti = {massimo_risposta_sync, std::chrono::seconds(attesa_connessione_sync_s),
                 std::chrono::seconds(attesa_tentativo_sync_s), {}, {}};
    if (dispositivo) r->intestazioni.push_back("X-Dispositivo: " + *dispositivo);
    for (const auto& [nome, valore] : richiesta.intestazioni) r->intestazioni.push_back(nome + ": " + valore);
    if (richiesta.corpo) {
        r->intestazioni.push_back("Content-Type: application/json");
        r->intestazioni.push_back("Connection: close");
        r->corpo = *richiesta.corpo;
    }
    r->intestazioni.push_back("Expect:");  // the body goes with the head, without waiting for an interim answer
    return r;
}

struct Tentativo {
    rete::Esito esito = rete::Esito::NonInviato;
    RispostaServer risposta;
};

// One attempt: a token, the device id, the transfer on a thread of its own; the token's copies are wiped after it.
asio::awaitable<EsitoRichiesta<Tentativo>> un_tentativo(ClienteServer& client, const std::string& url,
                                                                      std::shared_ptr<const RichiestaServer> richiesta,
                                                                      bool con_dispositivo, bool forza) {
    auto token = co_await client.account().token_valido(forza);
    if (!token) co_return ErroreRichiesta{std::move(token.errore())};
    std::optional<std::string> dispositivo;
    if (con_dispositivo) {
        auto id = client.intestazione_dispositivo();
        if (!id) co_return std::move(id.errore());
        dispositivo = std::move(*id);
    }
    auto segreto = std::make_shared<const Segreto>(std::move(*token));
    // The request's body is a view of `richiesta`, which the transfer keeps alive beside it.
    struct ConCorpo {
        std::shared_ptr<const RichiestaServer> origine;
        std::shared_ptr<rete::Richiesta> trasferimento;
    };
    auto insieme = std::make_shared<ConCorpo>(ConCorpo{richiesta, forma_richiesta(url, *richiesta, std::move(segreto), dispositivo)});
    auto corpo = std::make_shared<CorpoMappato>();
    insieme->trasferimento->su_corpo = [corpo](long, std::string_view pezzo) {
        return corpo->aggiungi(pezzo, massimo_risposta_sync);
    };
    auto risposta = co_await rete::invia(client.fili(), std::shared_ptr<const rete::Richiesta>(insieme, insieme->trasferimento.get()));
    // A body past the cap ends the transfer from the body's callback: it counts as too large, as the cap would.
    if (risposta.esito == rete::Esito::Interrotto && corpo->oltre()) risposta.esito = rete::Esito::TroppoGrande;
    if (risposta.esito != rete::Esito::Risposta) co_return Tentativo{risposta.esito, {}};
    if (corpo->testo().size() >= risposta_grande) risposta_grande_arrivata.store(true);
    std::optional<std::string> etag;
    if (const auto valore = risposta.intestazione("etag")) etag = etag_accettabile(*valore);
    co_return Tentativo{rete::Esito::Risposta,
                        {static_cast<std::uint16_t>(risposta.stato), testo_utf8(corpo->testo()), std::move(etag)}};
}

}  // namespace

bool memoria_da_rendere() { return risposta_grande_arrivata.exchange(false); }

asio::awaitable<EsitoRichiesta<RispostaServer>> invia_richiesta(ClienteServer& client, const RichiestaServer& richiesta,
                                                                bool con_dispositivo, bool forza) {
    const std::string url = client.base() + richiesta.percorso;
    const auto copia = std::make_shared<const RichiestaServer>(richiesta);
    for (int n = 0;; ++n) {
        auto esito = co_await un_tentativo(client, url, copia, con_dispositivo, forza);
        if (!esito) co_return std::move(esito.errore());
        auto& tentativo = *esito;
        const bool ancora = tentativo.esito == rete::Esito::NonInviato ||
                            (tentativo.esito == rete::Esito::Interrotto && richiesta.ripetibile);
        if (tentativo.esito == rete::Esito::Risposta) co_return std::move(tentativo.risposta);
        if (!ancora) co_return ErroreRichiesta{ErroreRete{}};
        // The pause runs after the last failed attempt too, before Rete is returned.
        asio::steady_timer pausa(co_await asio::this_coro::executor, client.pausa_tentativo(n));
        co_await pausa.async_wait(asio::use_awaitable);
        if (n + 1 == tentativi_sync) co_return ErroreRichiesta{ErroreRete{}};
    }
}

}  // namespace tessivar::nucleo
