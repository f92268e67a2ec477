/*
 * Holds the signed-in user and the tokens, and keeps the refresh and identity tokens in the
 * credential store so that a sign-in survives a restart. At start-up ripristina loads them without
 * an access token, so the first token_valido goes through rinnova, which asks the provider and
 * saves the result. Tokens are guarded by an asynchronous lock that may be held across waits, the
 * user by a plain mutex held only for a copy or an assignment. esci clears both and raises a
 * counter by which a sign-in still in progress finds out that it is stale.
 */
#include "nucleo/account/account.hpp"

#include "nucleo/account/claims.hpp"
#include "nucleo/account/json_stretto.hpp"

#include <cstdlib>
#include <exception>

namespace tessivar::nucleo {

namespace {

// A test build may take the provider from the environment, but only an https issuer or one on loopback.
std::optional<std::string> da_ambiente(const char* nome) {
#ifdef TESSIVAR_PROVE
    // Read only in builds with TESSIVAR_PROVE; a variable set to the empty string counts as not
    // set.
    if (const char* v = std::getenv(nome); v && *v) return std::string(v);
#else
    (void)nome;
#endif
    return std::nullopt;
}

}  // namespace

std::string emittente_build() {
    if (auto v = da_ambiente("TESSIVAR_ISSUER"); v && (v->starts_with("https://") || v->starts_with("http://127.0.0.1:")))
        return *v;
    return TESSIVAR_EMITTENTE;
}

std::string cliente_build() { return da_ambiente("TESSIVAR_CLIENT").value_or(TESSIVAR_CLIENTE); }

nlohmann::json json_utente(const Utente& u) {
    // Both branches are wrapped in json because a conditional needs one common type for text and
    // null.
    return nlohmann::json{{"uid", u.uid},
                          {"email", u.email ? nlohmann::json(*u.email) : nlohmann::json(nullptr)},
                          {"nome", u.nome ? nlohmann::json(*u.nome) : nlohmann::json(nullptr)}};
}

namespace {

// A JSON string of `testo`, written straight into `uscita` (which has room: no reallocation leaves a copy).
void scrivi_stringa(std::string& uscita, std::string_view testo) {
    static constexpr char esadecimali[] = "0123456789abcdef";
    uscita.push_back('"');
    for (const char ch : testo) {
        // Where char is signed, a UTF-8 byte from 0x80 up would be negative and fall below 0x20;
        // as unsigned it reaches the last branch and is copied unchanged.
        const auto b = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            uscita.push_back('\\');
            uscita.push_back(ch);
        } else if (b < 0x20) {
            uscita += "\\u00";
            uscita.push_back(esadecimali[b >> 4]);
            uscita.push_back(esadecimali[b & 15]);
        } else {
            uscita.push_back(ch);
        }
    }
    uscita.push_back('"');
}

std::optional<Segreto> segreto_da(const nlohmann::json& v) {
    // get_ref gives the string inside the JSON value without a temporary copy that would need
    // wiping. It throws for other types, so callers test is_string first.
    const auto& t = v.get_ref<const std::string&>();
    return Segreto(reinterpret_cast<const std::uint8_t*>(t.data()), t.size());
}

}  // namespace

Segreto scrivi_salvati(const Salvati& s) {
    const std::size_t refresh = s.refresh ? s.refresh->size() : 0;
    std::string uscita;
    // Room for the worst case, six characters for each byte. The fixed text takes at most 24 (18
    // for keys and punctuation, 2 for the quotes of id, 4 for null), within the 32 allowed. If the
    // string had to grow, the old buffer would be freed with token text still in it.
    uscita.reserve(32 + 6 * (refresh + s.id.size()));
    uscita += "{\"refresh\":";
    if (s.refresh)
        scrivi_stringa(uscita, s.refresh->testo());
    else
        uscita += "null";
    uscita += ",\"id\":";
    scrivi_stringa(uscita, s.id.testo());
    uscita += "}";
    Segreto scritto(reinterpret_cast<const std::uint8_t*>(uscita.data()), uscita.size());
    cancella_tutto(uscita);
    return scritto;
}

std::optional<Salvati> leggi_salvati(std::string_view byte) {
    auto letto = leggi_json_stretto(byte);
    if (!letto) return std::nullopt;
    // Wipes the parsed tokens on each return below. The pointers refresh and id point into the
    // same JSON, so the values must be copied out before this runs.
    struct Pulizia {
        nlohmann::json& j;
        ~Pulizia() { cancella_json(j); }
    } pulizia{letto->valore};
    const nlohmann::json* refresh = nullptr;
    const nlohmann::json* id = nullptr;
    if (letto->valore.is_object()) {
        // A repeated key makes the entry unreadable, rather than letting one of the two values
        // win.
        if (!letto->doppie.empty()) return std::nullopt;
        if (const auto it = letto->valore.find("refresh"); it != letto->valore.end()) refresh = &*it;
        if (const auto it = letto->valore.find("id"); it != letto->valore.end()) id = &*it;
    } else if (letto->valore.is_array() && letto->valore.size() == 2) {
        refresh = &letto->valore[0];
        id = &letto->valore[1];
    } else {
        return std::nullopt;
    }
    // A missing refresh key leaves the pointer null and is accepted like a JSON null; a missing
    // id, or one that is not text, rejects the whole entry.
    if (!id || !id->is_string() || (refresh && !refresh->is_null() && !refresh->is_string())) return std::nullopt;
    Salvati s{std::nullopt, std::move(*segreto_da(*id))};
    if (refresh && refresh->is_string()) s.refresh = segreto_da(*refresh);
    return s;
}

// Keeps a reference to the runtime's blocking pool, so the pool must outlive the account.
Account::Account(std::string emittente, std::string cliente, std::shared_ptr<Portachiavi> portachiavi, ApriUrl apri,
                 runtime::Runtime& rt)
    : emittente_(std::move(emittente)), cliente_(std::move(cliente)), http_(rt.fili()),
      portachiavi_(std::move(portachiavi)), apri_(std::move(apri)), bloccante_(rt.pool_bloccante()) {}

std::optional<Utente> Account::utente_corrente() const {
    // Returns a copy made under the lock, so the caller can use it while another thread signs out.
    std::lock_guard lock(mutex_utente_);
    return utente_;
}

std::optional<std::string> Account::uid_corrente() const {
    std::lock_guard lock(mutex_utente_);
    return utente_ ? std::optional<std::string>(utente_->uid) : std::nullopt;
}

void Account::imposta_utente(std::optional<Utente> u) {
    std::lock_guard lock(mutex_utente_);
    utente_ = std::move(u);
}

// A job that throws is turned into an ErrorePortachiavi, so callers have a single error path; the
// two functions below do the same.
boost::asio::awaitable<LetturaSegreto> Account::leggi_oidc() {
    try {
        co_return co_await leggi_segreto_bloccante(bloccante_, voce_oidc, portachiavi_);
    } catch (const std::exception& e) {
        co_return runtime::fallisce(ErrorePortachiavi{e.what()});
    }
}

boost::asio::awaitable<EsitoPortachiavi> Account::scrivi_oidc(Segreto byte) {
    try {
        co_return co_await scrivi_chiave_bloccante(bloccante_, voce_oidc, portachiavi_, std::move(byte));
    } catch (const std::exception& e) {
        co_return runtime::fallisce(ErrorePortachiavi{e.what()});
    }
}

boost::asio::awaitable<EsitoPortachiavi> Account::cancella_oidc() {
    try {
        co_return co_await cancella_segreto_bloccante(bloccante_, voce_oidc, portachiavi_);
    } catch (const std::exception& e) {
        co_return runtime::fallisce(ErrorePortachiavi{e.what()});
    }
}

boost::asio::awaitable<EsitoAccountVuoto> Account::salva_credenziali(const Credenziali& c) {
    // The store takes ownership of its bytes, so the tokens are copied and `c` stays usable. The
    // access token and its expiry are not saved.
    Salvati s{c.refresh ? std::optional<Segreto>(c.refresh->copia()) : std::nullopt, c.id_token.copia()};
    auto scritto = co_await scrivi_oidc(scrivi_salvati(s));
    if (!scritto) co_return ErroreAccount{ErroreAccount::Tipo::Portachiavi, std::move(scritto.errore().testo)};
    co_return runtime::Vuoto{};
}

boost::asio::awaitable<void> Account::ripristina() {
    auto letto = co_await leggi_oidc();
    // A failed read and an absent entry both leave the account signed out, but the entry is not
    // deleted, so a later start can try again.
    if (!letto || !*letto) co_return;
    auto salvati = leggi_salvati(letto->value().testo());
    auto claims = salvati ? leggi_id_token(salvati->id.testo()) : std::nullopt;
    if (!claims) {
        (void)co_await cancella_oidc();  // an unreadable entry goes; a failure to delete it changes nothing
        co_return;
    }
    imposta_utente(utente_da_claims(*claims));
    cancella_json(*claims);
    auto blocco = co_await mutex_credenziali_.blocca();
    // No access token and expiry 0: the first token_valido has to refresh, or answers ServeLogin
    // if no refresh token was saved.
    credenziali_ = Credenziali{std::move(salvati->id), std::move(salvati->refresh), std::nullopt, 0};
}

boost::asio::awaitable<EsitoAccountVuoto> Account::esci() {
    auto blocco = co_await mutex_credenziali_.blocca();
    // Raised while the token lock is held, so conserva cannot check the old number and then store
    // its tokens after this sign-out.
    ++generazione_;
    credenziali_.reset();
    imposta_utente(std::nullopt);
    // Memory is cleared first: if the deletion fails, the caller gets the error but the account is
    // already signed out here.
    auto cancellato = co_await cancella_oidc();
    if (!cancellato) co_return ErroreAccount{ErroreAccount::Tipo::Portachiavi, std::move(cancellato.errore().testo)};
    co_return runtime::Vuoto{};
}

namespace {
constexpr std::uint64_t margine_s = 60;          // a held access token is used only with more than this left
constexpr std::uint64_t durata_predefinita_s = 300;  // when the token answer says nothing
constexpr const char* ambito = "openid profile email offline_access";
}  // namespace

boost::asio::awaitable<EsitoAccount<Segreto>> Account::token_valido(bool forza) {
    // Held through the renewal too. Callers arriving together wait, and without `forza` they then
    // find the new token instead of each spending a refresh.
    auto blocco = co_await mutex_credenziali_.blocca();
    if (!credenziali_) co_return ErroreAccount{ErroreAccount::Tipo::ServeLogin, {}};
    // Strictly more than the margin: with scade 1000 the held token is still given at 939, but at
    // 940 it is renewed.
    if (!forza && credenziali_->access && credenziali_->scade > ora_unix() + margine_s)
        co_return credenziali_->access->copia();
    if (!credenziali_->refresh) co_return ErroreAccount{ErroreAccount::Tipo::ServeLogin, {}};
    co_return co_await rinnova(*credenziali_);
}

// Called with the token lock held.
boost::asio::awaitable<EsitoAccount<Segreto>> Account::rinnova(Credenziali& c) {
    using T = ErroreAccount::Tipo;
    // Built before any wait, with its own copy of the refresh token; `c` keeps its own, so a
    // failed request loses nothing.
    Segreto modulo = codifica_modulo_segreto(
        {{"grant_type", "refresh_token"}, {"refresh_token", c.refresh->testo()}, {"client_id", cliente_}, {"scope", ambito}});
    auto scoperta = co_await scopri_configurazione(http_, emittente_);
    if (!scoperta) co_return std::move(scoperta.errore());
    auto risposta = co_await richiedi_token(http_, scoperta->token_endpoint, std::move(modulo));
    if (!risposta) {
        const ErroreAccount& e = risposta.errore();
        // Other errors, such as a lost connection, leave the tokens in place for a later attempt.
        if (e.tipo != T::ServeLogin) co_return e;
        // The provider no longer knows this sign-in: signed out here too.
        credenziali_.reset();
        // `c` refers to the credentials just reset, so it must not be touched from here on; `e`
        // belongs to the answer and stays valid.
        imposta_utente(std::nullopt);
        auto cancellato = co_await cancella_oidc();
        if (!cancellato) co_return ErroreAccount{T::Portachiavi, std::move(cancellato.errore().testo)};
        co_return e;
    }
    auto& nuova = *risposta;
    // A provider may answer without a new refresh token, and the old one then stays in use. When a
    // new one comes it replaces the old, which the provider may no longer accept.
    if (nuova.refresh_token) c.refresh = std::move(nuova.refresh_token);
    c.access = std::move(nuova.access_token);
    // Without expires_in the token counts as lasting 300 s, and with the 60 s margin it is handed
    // out for just under 240.
    c.scade = ora_unix() + nuova.expires_in.value_or(durata_predefinita_s);
    // Saved before the token is returned, so a replaced refresh token is in the store for the next
    // start. If saving fails the caller gets the error, while memory already holds the new tokens.
    if (auto salvate = co_await salva_credenziali(c); !salvate) co_return std::move(salvate.errore());
    co_return c.access->copia();
}

}  // namespace tessivar::nucleo
