#pragma once
// The account of this PC at the OpenID Connect provider: who is signed in, the tokens (in memory and in the
// credential-store entry "oidc"), the interactive sign-in through the system browser, the refresh, and the
// start-up restore. Shared, reference-counted, between the account commands and the vault synchronisation.
#include "motori/runtime/attese.hpp"
#include "motori/runtime/runtime.hpp"
#include "motori/runtime/segreto.hpp"
#include "nucleo/account/richieste.hpp"
#include "nucleo/lib/errore_comando.hpp"
#include "nucleo/lib/invocazione.hpp"
#include "nucleo/portachiavi/portachiavi.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tessivar::nucleo {

inline constexpr const char* voce_oidc = "oidc";
inline constexpr std::uint16_t porta_ritorno_predefinita = 47991;

// The issuer URL and the OAuth client id of this build (see nucleo/account/CMakeLists.txt).
std::string emittente_build();
std::string cliente_build();

struct Utente {
    std::string uid;
    std::optional<std::string> email;
    std::optional<std::string> nome;
    bool operator==(const Utente&) const = default;
};
// {"email", "nome", "uid"}, absent values as null.
nlohmann::json json_utente(const Utente& u);

struct Credenziali {
    Segreto id_token;
    std::optional<Segreto> refresh;
    std::optional<Segreto> access;
    std::uint64_t scade = 0;  // Unix seconds; 0 after a restore
};

// The saved sign-in, the whole content of the entry "oidc".
struct Salvati {
    std::optional<Segreto> refresh;
    Segreto id;
};
// {"refresh":...,"id":...}, compact, in that order.
Segreto scrivi_salvati(const Salvati& s);
// The strict reader: an object (white space around it only) with "id" text and "refresh" text, null or missing,
// other keys skipped, no key twice; or the array [refresh, id].
std::optional<Salvati> leggi_salvati(std::string_view byte);

// The shell's address opener (Applicazione::apri_url).
using ApriUrl = std::function<EsitoServizio(const std::string&)>;

class Account {
public:
    Account(std::string emittente, std::string cliente, std::shared_ptr<Portachiavi> portachiavi, ApriUrl apri,
            runtime::Runtime& rt);

    const std::string& emittente() const { return emittente_; }
    const std::string& cliente() const { return cliente_; }
    ClienteHttp& http() { return http_; }

    std::optional<Utente> utente_corrente() const;
    std::optional<std::string> uid_corrente() const;
    std::uint64_t generazione() const { return generazione_.load(); }

    // The credential-store jobs on the blocking pool; errors as the store's text (or the job's failure).
    boost::asio::awaitable<LetturaSegreto> leggi_oidc();
    boost::asio::awaitable<EsitoPortachiavi> scrivi_oidc(Segreto byte);
    boost::asio::awaitable<EsitoPortachiavi> cancella_oidc();
    // Writes {refresh, id} of `c` into "oidc".
    boost::asio::awaitable<EsitoAccountVuoto> salva_credenziali(const Credenziali& c);

    // An access token with more than 60 s left, refreshed when needed (always with `forza`).
    boost::asio::awaitable<EsitoAccount<Segreto>> token_valido(bool forza);
    // The plain sign-in (`account_accedi`) and the forced fresh one ("max_age=0", same user, recent login).
    boost::asio::awaitable<EsitoAccount<Utente>> accedi();
    boost::asio::awaitable<EsitoAccountVuoto> riaccedi();
    // Restores the saved sign-in at start-up; never fails.
    boost::asio::awaitable<void> ripristina();
    // The account side of the sign-out: tokens, user and "oidc" gone, `generazione` raised.
    boost::asio::awaitable<EsitoAccountVuoto> esci();

private:
    struct DatiRiaccesso {
        std::optional<std::string> uid;
        std::uint64_t inizio = 0;
    };
    boost::asio::awaitable<EsitoAccount<Utente>> accesso_interattivo(std::vector<std::pair<std::string, std::string>> extra,
                                                                   std::optional<DatiRiaccesso> riaccesso);
    boost::asio::awaitable<EsitoAccount<Utente>> conserva(RispostaToken risposta, Utente utente, std::uint64_t generazione);
    boost::asio::awaitable<EsitoAccount<Segreto>> rinnova(Credenziali& c);
    void imposta_utente(std::optional<Utente> u);

    std::string emittente_;
    std::string cliente_;
    ClienteHttp http_;
    std::shared_ptr<Portachiavi> portachiavi_;
    ApriUrl apri_;
    runtime::asio::thread_pool& bloccante_;
    runtime::MutexAsincrono mutex_credenziali_;
    std::optional<Credenziali> credenziali_;  // only under mutex_credenziali_
    runtime::MutexAsincrono blocco_accesso_;
    mutable std::mutex mutex_utente_;
    std::optional<Utente> utente_;
    std::atomic<std::uint64_t> generazione_{0};
    const std::uint16_t porta_ritorno_ = porta_ritorno_predefinita;
};

}  // namespace tessivar::nucleo
