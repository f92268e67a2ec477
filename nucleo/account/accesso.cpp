// The interactive sign-in: authorization code with PKCE (S256) in the system browser, the redirect on the loopback
// listener, the code exchanged at the token endpoint, the identity token's signature and claims checked.
#include "nucleo/account/accesso.hpp"

#include "motori/runtime/filo.hpp"
#include "nucleo/account/account.hpp"
#include "nucleo/account/claims.hpp"
#include "nucleo/account/ritorno.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>
#include <curl/curl.h>
#include <sodium.h>

#include <memory>

namespace tessivar::nucleo {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
// How long accesso_interattivo waits for the browser to come back: five minutes, after which the
// sign-in ends as Annullato.
constexpr std::chrono::seconds attesa_redirect{300};
// Lifetime conserva assumes for the access token when the token answer carries no expires_in.
constexpr std::uint64_t durata_predefinita_s = 300;
constexpr const char* ambito = "openid profile email offline_access";
}  // namespace

// The encoded length counts a closing NUL that sodium_bin2base64 also writes: 32 bytes need 44
// characters, and the resize leaves 43. The raw bytes are wiped before returning, so only the text
// form remains.
std::string casuale_b64(std::size_t n) {
    std::vector<std::uint8_t> byte(n);
    randombytes_buf(byte.data(), n);
    std::string testo(sodium_base64_encoded_len(n, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(testo.data(), testo.size(), byte.data(), n, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    testo.resize(testo.size() - 1);  // the terminating NUL
    sodium_memzero(byte.data(), byte.size());
    return testo;
}

// Hashes the verifier's text, not the raw bytes it was made from, because the token endpoint
// receives that text and repeats the same computation. The digest is 32 bytes, so the result has
// 43 characters once the NUL is cut.
std::string sfida_pkce(std::string_view verificatore) {
    std::uint8_t hash[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(verificatore.data()), verificatore.size());
    std::string testo(sodium_base64_encoded_len(sizeof hash, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(testo.data(), testo.size(), hash, sizeof hash, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    testo.resize(testo.size() - 1);
    return testo;
}

std::optional<std::string> url_autorizzazione(const std::string& endpoint,
                                              const std::vector<std::pair<std::string, std::string>>& coppie) {
    // The handle is freed on each return through its deleter; the strings curl hands out are
    // separate and need their own curl_free.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
    if (!h || curl_url_set(h.get(), CURLUPART_URL, endpoint.c_str(), 0) != CURLUE_OK) return std::nullopt;
    std::string query;
    char* vecchia = nullptr;
    // An endpoint may carry its own query, which must survive: "a=1" becomes "a=1&" and the new
    // pairs follow. With no query, or an empty one, the pairs stand alone without a leading "&".
    if (curl_url_get(h.get(), CURLUPART_QUERY, &vecchia, 0) == CURLUE_OK && vecchia && *vecchia)
        query = std::string(vecchia) + "&";
    curl_free(vecchia);
    // curl_url_set gets no encoding flag below, so the pairs have to be form-encoded already at
    // this point.
    query += codifica_modulo(coppie);
    char* url = nullptr;
    if (curl_url_set(h.get(), CURLUPART_QUERY, query.c_str(), 0) != CURLUE_OK ||
        curl_url_get(h.get(), CURLUPART_URL, &url, 0) != CURLUE_OK || !url)
        return std::nullopt;
    std::string testo(url);
    curl_free(url);
    return testo;
}

namespace {

// The verifier and the received code, wiped on every way out.
struct SegretiAccesso {
    // Declared in the coroutine's frame, so the destructor runs at whichever co_return ends the
    // sign-in, and also when the frame is destroyed early.
    std::string verificatore;
    std::string codice;
    ~SegretiAccesso() {
        cancella_tutto(verificatore);
        cancella_tutto(codice);
    }
};

EsitoAccount<tcp::acceptor> apri_ascoltatore(const asio::any_io_executor& ex, std::uint16_t porta) {
    tcp::acceptor a(ex);
    boost::system::error_code ec;
    a.open(tcp::v4(), ec);
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);  // a previous sign-in's TIME_WAIT only
    if (!ec) a.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), porta), ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return ErroreAccount{ErroreAccount::Tipo::PortaLogin, {}};
    return a;
}

}  // namespace

// Steps of one sign-in, on one strand; the caller holds blocco_accesso.
asio::awaitable<EsitoAccount<Utente>> Account::accesso_interattivo(std::vector<std::pair<std::string, std::string>> extra,
                                                                  std::optional<DatiRiaccesso> riaccesso) {
    using T = ErroreAccount::Tipo;
    // Read before the first suspension, so that a sign-out at any later moment of this sign-in
    // changes the number conserva compares. With 4 here and 5 at the end, the result is dropped.
    const std::uint64_t generazione_inizio = generazione_.load();
    auto scoperta_o = co_await scopri_configurazione(http_, emittente_);
    if (!scoperta_o) co_return std::move(scoperta_o.errore());
    const Scoperta scoperta = std::move(*scoperta_o);

    // The listener has to be up before the browser opens, or a quick redirect would find nobody on
    // the port. It also comes before any secret is made, so a busy port ends the attempt early.
    auto aperto = apri_ascoltatore(co_await asio::this_coro::executor, porta_ritorno_);
    if (!aperto) co_return std::move(aperto.errore());
    tcp::acceptor ascoltatore = std::move(*aperto);
    boost::system::error_code ec;
    // The port is read back from the socket, so the redirect address names the one really bound.
    const auto locale = ascoltatore.local_endpoint(ec);
    if (ec) co_return ErroreAccount{T::Rete, {}};
    // Used twice, in the authorization request and in the token request; OAuth requires the two
    // values to be identical.
    const std::string ritorno = "http://127.0.0.1:" + std::to_string(locale.port()) + "/oauth";

    SegretiAccesso segreti;
    segreti.verificatore = casuale_b64(32);
    // The two values are checked at different points: stato ties the redirect to this attempt in
    // attendi_redirect, and nonce ties the identity token to it in verifica_id_token.
    const std::string stato = casuale_b64(16);
    const std::string nonce = casuale_b64(16);
    std::vector<std::pair<std::string, std::string>> coppie = {
        {"response_type", "code"}, {"client_id", cliente_},   {"redirect_uri", ritorno},
        {"scope", ambito},         {"state", stato},          {"nonce", nonce},
        {"code_challenge", sfida_pkce(segreti.verificatore)}, {"code_challenge_method", "S256"}};
    // Extra pairs go last, after the standard ones; riaccedi uses them to send max_age=0.
    coppie.insert(coppie.end(), extra.begin(), extra.end());
    const auto url = url_autorizzazione(scoperta.authorization_endpoint, coppie);
    if (!url) co_return ErroreAccount{T::Login, "endpoint"};
    // The shell's opener may wait for the window's thread: not on a worker of the runtime.
    auto apri = [this, url = *url] { return apri_(url); };
    // The sign-in suspends here until the opener has answered; a page that could not be opened
    // ends it at once, instead of after the five-minute wait.
    auto aperta_pagina = co_await runtime::in_bloccante(bloccante_, std::move(apri));
    if (!aperta_pagina) co_return ErroreAccount{T::Login, std::move(aperta_pagina.errore().testo)};

    // The result has two layers: the outer one is empty when the deadline passed, the inner one
    // holds either the code or the error from the redirect.
    auto ritornato = co_await runtime::con_scadenza(attendi_redirect(ascoltatore, stato, emittente_), attesa_redirect);
    // Closed before the result is looked at, so the port is released on success, error and timeout
    // alike.
    ascoltatore.close(ec);
    if (!ritornato) co_return ErroreAccount{T::Annullato, {}};
    if (!*ritornato) co_return std::move(ritornato->errore());
    segreti.codice = std::move(**ritornato);

    // The verifier leaves this process only here; the authorization request carried just its hash.
    // The form is a Segreto because it holds both the code and the verifier.
    Segreto modulo = codifica_modulo_segreto({{"grant_type", "authorization_code"},
                                              {"code", segreti.codice},
                                              {"redirect_uri", ritorno},
                                              {"client_id", cliente_},
                                              {"code_verifier", segreti.verificatore}});
    auto risposta_o = co_await richiedi_token(http_, scoperta.token_endpoint, std::move(modulo));
    if (!risposta_o) co_return std::move(risposta_o.errore());
    auto risposta = std::move(*risposta_o);
    if (!risposta.id_token) co_return ErroreAccount{T::Login, "manca l'id token"};
    // The claims are only parsed here. Nothing acts on them until the signature check and
    // verifica_id_token below have passed, and that order must stay.
    auto claims = leggi_id_token(risposta.id_token->testo());
    if (!claims) co_return id_token_illeggibile();

    // The provider's keys are fetched for each sign-in, from the address in its discovered
    // configuration. A failed request counts as Rete, while an answer outside 200 to 299 counts as
    // a signature failure.
    auto chiavi = co_await http_.invia(scoperta.jwks_uri, std::nullopt);
    if (!chiavi) co_return ErroreAccount{T::Rete, {}};
    if (chiavi->stato < 200 || chiavi->stato > 299 || !firma_valida(risposta.id_token->testo(), chiavi->corpo))
        co_return ErroreAccount{T::Login, "id token: firma"};
    if (auto valido = verifica_id_token(*claims, emittente_, nonce, cliente_, ora_unix()); !valido)
        co_return std::move(valido.errore());
    // Only for riaccedi: the new identity is compared with the user and the start time noted
    // before the browser opened. It runs before conserva, so a refused repeat sign-in leaves the
    // held tokens as they were.
    if (riaccesso)
        if (auto recente = verifica_riaccesso(riaccesso->uid, riaccesso->inizio, *claims); !recente)
            co_return std::move(recente.errore());
    Utente utente = utente_da_claims(*claims);
    co_return co_await conserva(std::move(risposta), std::move(utente), generazione_inizio);
}

// Stores the new sign-in under the token lock, unless a sign-out came meanwhile.
asio::awaitable<EsitoAccount<Utente>> Account::conserva(RispostaToken risposta, Utente utente, std::uint64_t generazione) {
    // Taken only now, not during the wait for the browser, so token_valido and esci keep working
    // while the page is open.
    auto blocco = co_await mutex_credenziali_.blocca();
    // esci raises the number under this same lock, so a sign-out either came before and is seen
    // here, or waits and then clears what is stored below.
    if (generazione_.load() != generazione) co_return ErroreAccount{ErroreAccount::Tipo::Annullato, {}};
    // Without a new refresh token the held one is kept, but only for the same user.
    std::optional<Segreto> refresh = std::move(risposta.refresh_token);
    // Remembers that the refresh token was moved out of credenziali_, so that a failed save can
    // put it back.
    bool preso = false;
    if (!refresh && credenziali_ && credenziali_->refresh && uid_corrente() == utente.uid) {
        refresh = std::move(credenziali_->refresh);
        credenziali_->refresh.reset();
        preso = true;
    }
    // The caller has already checked that id_token is present. The expiry is an absolute time:
    // with ora_unix() at 1000 and no expires_in, it is 1300.
    Credenziali nuove{std::move(*risposta.id_token), std::move(refresh), std::move(risposta.access_token),
                      ora_unix() + risposta.expires_in.value_or(durata_predefinita_s)};
    // The store is written before memory changes; on failure the earlier sign-in stays in use and
    // the user is not replaced.
    if (auto salvate = co_await salva_credenziali(nuove); !salvate) {
        if (preso && credenziali_) credenziali_->refresh = std::move(nuove.refresh);  // nothing lost
        co_return std::move(salvate.errore());
    }
    credenziali_ = std::move(nuove);
    imposta_utente(utente);
    co_return utente;
}

// The lock is held until the whole sign-in ends, so a second call waits for the first; both would
// need the same fixed redirect port.
asio::awaitable<EsitoAccount<Utente>> Account::accedi() {
    auto blocco = co_await blocco_accesso_.blocca();
    std::vector<std::pair<std::string, std::string>> nessun_extra;
    const auto filo = runtime::Filo::nuovo(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(filo.executor(), accesso_interattivo(std::move(nessun_extra), std::nullopt),
                                      asio::use_awaitable);
}

asio::awaitable<EsitoAccountVuoto> Account::riaccedi() {
    auto blocco = co_await blocco_accesso_.blocca();
    // Taken after the lock, so a sign-in that was still running is counted in the current user,
    // and the start time does not include the wait for it.
    DatiRiaccesso dati{uid_corrente(), ora_unix()};
    std::vector<std::pair<std::string, std::string>> extra;
    extra.emplace_back("max_age", "0");
    const auto filo = runtime::Filo::nuovo(co_await asio::this_coro::executor);
    auto esito = co_await asio::co_spawn(filo.executor(), accesso_interattivo(std::move(extra), std::move(dati)),
                                         asio::use_awaitable);
    // The caller learns only whether it succeeded; the user itself is already set by conserva.
    if (!esito) co_return std::move(esito.errore());
    co_return runtime::Vuoto{};
}

}  // namespace tessivar::nucleo
