#pragma once
// The loopback redirect listener of the sign-in: the reader of one request head (pure, fuzzed), its three
// byte-exact answers, and the wait on a bound listener. Each connection gets a deadline and a size cap, so that a
// local process can neither hold the listener nor fill memory; only the request that carries the expected state
// ends the wait.
#include "nucleo/lib/errore_comando.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tessivar::nucleo {

inline constexpr std::size_t buffer_richiesta = 8192;                 // the rest of a request is never read
inline constexpr std::chrono::seconds attesa_lettura{5};              // for each read on a connection
inline constexpr std::chrono::seconds scadenza_connessione{10};       // for the whole of one connection

extern const std::string_view risposta_successo;     // 200, the page that sends the user back to Tessivar
extern const std::string_view risposta_rifiuto;      // 400, wrong state or issuer
extern const std::string_view risposta_non_trovato;  // 404, anything else

// Invalid sequences replaced by U+FFFD.
std::string decodifica_utf8(std::string_view byte);
// The first pair of an application/x-www-form-urlencoded query whose decoded name is `nome`: its decoded value.
std::optional<std::string> parametro_query(std::string_view query, std::string_view nome);
// True once the four bytes CR LF CR LF are in hand.
bool testa_completa(std::string_view byte);

struct EsameRichiesta {
    enum class Tipo { NonTrovato, Rifiutato, Concluso };
    Tipo tipo = Tipo::NonTrovato;
    EsitoAccount<std::string> esito;  // for Concluso: the authorization code or the error
    std::string_view risposta() const;
};
// What the listener makes of the bytes of one request head.
EsameRichiesta esamina_richiesta(std::string_view byte, std::string_view stato, std::string_view emittente);

// Serves connections on `ascoltatore` one after the other until the redirect with `stato` arrives; closes the
// listener then. Rete when accepting fails.
boost::asio::awaitable<EsitoAccount<std::string>> attendi_redirect(boost::asio::ip::tcp::acceptor& ascoltatore,
                                                                                  std::string stato,
                                                                                  std::string emittente);

}  // namespace tessivar::nucleo
