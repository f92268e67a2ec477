#pragma once
// The sync-server client: one object per services set that knows the server's address, reaches the Account for
// access tokens and keeps this device's id; the request sender over the program's HTTP client (bounded attempts,
// an answer cap, the etag kept, each attempt on a thread of its own); the authorised request with its one resend after a refresh or a fresh sign-in; and the vault's
// envelopes on the server.
#include "motori/runtime/risultato.hpp"
#include "nucleo/account/account.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tessivar::nucleo {

inline constexpr long attesa_connessione_sync_s = 30;
inline constexpr long attesa_tentativo_sync_s = 60;
inline constexpr std::size_t massimo_risposta_sync = 41'943'040;  // 40 MiB: a whole snapshot, and no more in memory
inline constexpr int tentativi_sync = 4;
// An answer of this size or more leaves memory behind in the heap of whichever thread handled it (the text, and the
// many small pieces of what is read from it): once the command that asked is answered, it goes back to the system.
inline constexpr std::size_t risposta_grande = 1 << 20;

// Whether an answer of `risposta_grande` bytes or more has come since the last call; the call clears it.
bool memoria_da_rendere();

// The sync server's base URL of this build (see nucleo/server/CMakeLists.txt).
std::string url_sync_build();

struct RichiestaServer {
    enum class Metodo : std::uint8_t { Get, Post, Put, Delete };
    Metodo metodo = Metodo::Get;
    std::string percorso;
    std::optional<std::string> corpo;
    std::vector<std::pair<std::string, std::string>> intestazioni;
    // False for a request that must not reach the server twice (device registration): once it may have been sent,
    // a lost answer is not followed by another attempt.
    bool ripetibile = true;
};

struct RispostaServer {
    std::uint16_t stato = 0;
    std::string corpo;
    std::optional<std::string> etag;
};

struct ErroreServer {
    std::uint16_t stato = 0;
    std::optional<std::string> codice;
    std::optional<std::uint64_t> contatore;
    bool operator==(const ErroreServer&) const = default;
};

struct ErroreRete {
    bool operator==(const ErroreRete&) const = default;
};
using ErroreRichiesta = std::variant<ErroreServer, ErroreRete, ErroreAccount>;
template <class T>
using EsitoRichiesta = runtime::Risultato<T, ErroreRichiesta>;

// How the sender judges an attempt's end (rete::Esito): Risposta is the answer; Scaduto (a time limit ran out),
// TroppoGrande (the body passed the cap) and Fermato (the program stops) are not retried; NonInviato (no
// connection) always is; Interrotto (the request may have reached the server) only when repeatable.

class ClienteServer {
public:
    ClienteServer(std::string base, std::shared_ptr<Account> account, runtime::FiliPropri& fili);

    const std::string& base() const { return base_; }
    Account& account() { return *account_; }
    const std::shared_ptr<Account>& account_condiviso() const { return account_; }
    runtime::FiliPropri& fili() { return fili_; }

    std::optional<std::string> id_dispositivo() const;
    void imposta_dispositivo(std::optional<std::string> id);
    // The id for "X-Dispositivo", or Account(ServeLogin) when none is known.
    EsitoRichiesta<std::string> intestazione_dispositivo() const;

    // The pause before attempt n + 1 after attempt n failed; tests shorten it.
    std::chrono::milliseconds pausa_tentativo(int n) const { return passo_pausa_ * (n + 1); }
    void imposta_passo_pausa(std::chrono::milliseconds passo) { passo_pausa_ = passo; }

private:
    std::string base_;
    std::shared_ptr<Account> account_;
    runtime::FiliPropri& fili_;
    mutable std::mutex mutex_dispositivo_;
    std::optional<std::string> id_dispositivo_;
    std::chrono::milliseconds passo_pausa_{150};
};

std::shared_ptr<ClienteServer> client_server_sync(std::string base, std::shared_ptr<Account> account,
                                                  runtime::FiliPropri& fili);
// Trailing "/" removed, as many as there are.
std::string togli_barre_finali(std::string base);
// The body as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string testo_utf8(std::string_view byte);
// The etag header's value when every byte is printable ASCII or a tab.
std::optional<std::string> etag_accettabile(std::string_view valore);

boost::asio::awaitable<EsitoRichiesta<RispostaServer>> invia_richiesta(ClienteServer& client,
                                                                       const RichiestaServer& richiesta,
                                                                       bool con_dispositivo, bool forza);
boost::asio::awaitable<EsitoRichiesta<RispostaServer>> richiesta_autorizzata(ClienteServer& client,
                                                                             const RichiestaServer& richiesta,
                                                                             bool con_dispositivo, bool interattivo);

ErroreServer errore_dal_server(const RispostaServer& risposta);
runtime::Risultato<std::string, ErroreServer> corpo_con_etag(RispostaServer risposta);

// The vault's envelopes on the server.
struct CassaforteServer {
    std::string corpo;
    std::string etag;
};
// Nothing when the server answers that the account has no vault (404 {"errore":"cassaforte"}); any other 404 is a
// server error.
boost::asio::awaitable<EsitoRichiesta<std::optional<CassaforteServer>>> leggi_cassaforte_server(ClienteServer& client);
// The new etag, or GiaCreata when the server answers 412: an answer of its own, kept apart from the errors.
struct GiaCreata {};
boost::asio::awaitable<EsitoRichiesta<std::variant<std::string, GiaCreata>>> crea_cassaforte_server(
    ClienteServer& client, std::string buste);

}  // namespace tessivar::nucleo
