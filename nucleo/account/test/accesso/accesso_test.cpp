// Sign-in against a real OpenID Connect provider (npm oidc-provider) on loopback, with a scripted browser that
// follows the redirects with a cookie jar and submits the provider's login and consent forms. The redirect
// listener uses the fixed port 47991, so these tests run one after the other in this one executable.
#include "nucleo/account/account.hpp"
#include "nucleo/account/richieste.hpp"
#include "nucleo/test/segreti_privati.hpp"
#include "prove/interattivo.hpp"
#include "prove/processo.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

namespace tessivar::nucleo {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using T = ErroreAccount::Tipo;
// The directory of the Node scripts the tests start, set by the build.
const std::string cartella_node = TESSIVAR_NODE_PROVE;

// The provider in a process of its own; its first line names the issuer.
class Provider {
public:
    // Blocks until the provider prints its first line, for up to 90 s. If that line is missing or
    // different, issuer_ stays empty, and the tests assert on that instead of failing here.
    explicit Provider(std::vector<std::string> opzioni = {}) {
        std::vector<std::string> argomenti = {"node", cartella_node + "/provider_oidc.mjs"};
        argomenti.insert(argomenti.end(), opzioni.begin(), opzioni.end());
        p_ = std::make_unique<prove::Interattivo>(argomenti);
        const auto riga = p_->leggi_riga(std::chrono::seconds(90));
        // "issuer " is seven characters long; the rest of the line is the issuer exactly as the
        // accounts must be given it.
        if (riga && riga->starts_with("issuer ")) issuer_ = riga->substr(7);
    }
    const std::string& issuer() const { return issuer_; }

private:
    std::unique_ptr<prove::Interattivo> p_;
    std::string issuer_;
};

// The system browser as the tests see it: each opened URL starts the scripted browser.
class Browser {
public:
    // Appended after the URL when a browser starts, so a test can change the user or the behaviour
    // between two sign-ins on the same Account.
    std::vector<std::string> opzioni = {"--utente", "anna"};
    std::function<void()> prima;  // runs before the browser starts

    // The returned function holds a pointer to this Browser, which therefore has to outlive every
    // Account made with it.
    ApriUrl apri() {
        return [this](const std::string& url) -> EsitoServizio {
            // Called before the mutex is taken, so a hook that blocks on another operation does
            // not hold up attendi().
            if (prima) prima();
            std::vector<std::string> argomenti = {"node", cartella_node + "/accesso_browser.mjs", url};
            argomenti.insert(argomenti.end(), opzioni.begin(), opzioni.end());
            std::lock_guard lock(mutex_);
            ++aperti;
            processi_.push_back(std::make_unique<prove::Processo>(argomenti));
            return runtime::Vuoto{};
        };
    }
    int aperti = 0;
    // Waits until every browser started so far has ended (and closed its connections).
    void attendi() {
        // The lock is held for the whole wait, so a URL opened meanwhile starts its browser only
        // after the earlier ones have ended.
        std::lock_guard lock(mutex_);
        for (auto& p : processi_) p->attendi();
        processi_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<prove::Processo>> processi_;
};

// Runs a coroutine on the runtime and blocks the calling thread for its result; get() rethrows an
// exception that escaped the coroutine.
template <class A>
auto esegui(runtime::Runtime& rt, A operazione) {
    return asio::co_spawn(rt.executor(), std::move(operazione), asio::use_future).get();
}

// Each test gets its own runtime, browser and keychain object, while the provider and the
// keychain's contents carry over from test to test. SetUp therefore removes the saved sign-in, so
// that each test starts signed out.
class Accesso : public ::testing::Test {
protected:
    void SetUp() override {
        prova::segreti_privati();
        portachiavi_ = std::make_shared<PortachiaviSistema>();
        ASSERT_TRUE(portachiavi_->cancella_segreto(voce_oidc));
        ASSERT_FALSE(provider_.issuer().empty());
    }

    // Accounts made by one test share the keychain and the browser, so a second one behaves like
    // the program after a restart.
    std::unique_ptr<Account> account(const std::string& issuer) {
        return std::make_unique<Account>(issuer, "tessivar", portachiavi_, browser_.apri(), rt_);
    }
    std::optional<std::string> oidc() {
        auto letto = portachiavi_->leggi_segreto(voce_oidc);
        EXPECT_TRUE(letto);
        // The outer result is the read itself, the inner one whether an entry exists. A failed
        // read also gives nothing here, but it has already been recorded as a test failure.
        return letto && *letto ? std::optional<std::string>(std::string(letto->value().testo())) : std::nullopt;
    }
    // Nothing means success, so ASSERT_FALSE(tipo(...)) in the tests below asserts that the
    // sign-in worked.
    static std::optional<T> tipo(const EsitoAccount<Utente>& e) {
        return e ? std::nullopt : std::optional<T>(e.errore().tipo);
    }
    static std::string testo(const EsitoAccount<Utente>& e) { return e ? "" : e.errore().testo; }

    runtime::Runtime rt_{2, 4};
    std::shared_ptr<Portachiavi> portachiavi_;
    Browser browser_;
    // Waits for the scripted browsers, so that none of them is still running when the next test
    // listens on the same fixed port.
    void TearDown() override { browser_.attendi(); }
    // One provider for the whole executable.
    static Provider& provider() {
        // Started by the first fixture that asks for it and shared from then on, because starting
        // the Node process is slow. A test that changes the provider's behaviour must put it back.
        static Provider p;
        return p;
    }
    Provider& provider_ = provider();
};

TEST_F(Accesso, MostraLUtenteEIlRiavvioLoRipristina) {
    auto a = account(provider_.issuer());
    const auto esito = esegui(rt_, a->accedi());
    ASSERT_FALSE(tipo(esito)) << testo(esito);
    EXPECT_EQ(*esito, (Utente{"anna", "anna@esempio.test", "Utente anna"}));
    EXPECT_EQ(a->utente_corrente(), *esito);
    const auto salvato = oidc();
    ASSERT_TRUE(salvato);
    // The quote after the colon matters: a sign-in saved without a refresh token has null there
    // and would not match.
    EXPECT_TRUE(salvato->starts_with(R"({"refresh":")")) << "a refresh token for offline_access";

    // A new Account over the same keychain stands for the next start of the program. It knows no
    // user until ripristina() has read the saved entry.
    auto dopo = account(provider_.issuer());
    EXPECT_FALSE(dopo->utente_corrente());
    esegui(rt_, dopo->ripristina());
    EXPECT_EQ(dopo->utente_corrente(), *esito);
    // Restored without an access token: the first request refreshes.
    const auto token = esegui(rt_, dopo->token_valido(false));
    ASSERT_TRUE(token);
    EXPECT_FALSE(token->empty());
}

TEST_F(Accesso, IlRinnovoRiscriveOidc) {
    // "breve" gets access tokens of 2 s, always inside the 60 s margin: every request refreshes.
    browser_.opzioni = {"--utente", "breve1"};
    auto a = account(provider_.issuer());
    ASSERT_FALSE(tipo(esegui(rt_, a->accedi())));
    // The browser process has to be gone before the saved entry is compared, so that the sign-in
    // is wholly over.
    browser_.attendi();
    const auto prima = oidc();
    const auto token = esegui(rt_, a->token_valido(false));
    ASSERT_TRUE(token);
    const auto dopo = oidc();
    ASSERT_TRUE(prima && dopo);
    EXPECT_NE(*prima, *dopo) << "the provider rotates the refresh token";
    // The refresh replaces the refresh token and leaves the saved identity token as it was.
    EXPECT_EQ(leggi_salvati(*prima)->id.testo(), leggi_salvati(*dopo)->id.testo());

    // A token with time left is answered as it is, without a request.
    browser_.opzioni = {"--utente", "anna"};
    ASSERT_FALSE(tipo(esegui(rt_, a->accedi())));
    const auto uno = esegui(rt_, a->token_valido(false));
    const auto salvato = oidc();
    const auto due = esegui(rt_, a->token_valido(false));
    ASSERT_TRUE(uno && due);
    EXPECT_EQ(uno->testo(), due->testo());
    // The provider rotates refresh tokens, so an unchanged entry shows that the second call made
    // no refresh.
    EXPECT_EQ(oidc(), salvato);
}

// Revokes the grant at the provider behind the account's back. The next refresh is then refused,
// and the account must sign itself out and delete the saved entry, not merely report an error.
TEST_F(Accesso, UnaConcessioneRevocataFaUscire) {
    auto a = account(provider_.issuer());
    ASSERT_FALSE(tipo(esegui(rt_, a->accedi())));
    const auto salvati = leggi_salvati(*oidc());
    ASSERT_TRUE(salvati && salvati->refresh);
    auto scoperta = esegui(rt_, a->http().invia(provider_.issuer() + ".well-known/openid-configuration", std::nullopt));
    ASSERT_TRUE(scoperta);
    // The revocation endpoint is read from the raw discovery document because Scoperta does not
    // carry it.
    const std::string revoca = json::parse(scoperta->corpo).at("revocation_endpoint");
    auto revocato = esegui(rt_, a->http().invia(revoca, codifica_modulo_segreto({{"token", salvati->refresh->testo()},
                                                                               {"client_id", "tessivar"}})));
    ASSERT_TRUE(revocato);
    ASSERT_EQ(revocato->stato, 200) << revocato->corpo;

    // anna's access token still has time left, so a call with false would be answered from memory;
    // true makes the account meet the revoked grant.
    const auto token = esegui(rt_, a->token_valido(true));
    ASSERT_FALSE(token);
    EXPECT_EQ(token.errore().tipo, T::ServeLogin);
    EXPECT_FALSE(a->utente_corrente());
    EXPECT_FALSE(oidc());
}

// An answer without a refresh token keeps the held one only for the same user.
TEST_F(Accesso, IlVecchioRinnovoRestaSoloAlloStessoUtente) {
    auto a = account(provider_.issuer());
    // Cuts the issuer before "/application/", which leaves scheme, host and port for the
    // provider's test switch.
    const std::string origine = provider_.issuer().substr(0, provider_.issuer().find("/application/"));
    // Turns the provider's handing out of refresh tokens on or off. The ASSERT leaves only this
    // lambda, not the test that calls it.
    auto rinnovo = [&](bool attivo) {
        const auto r = esegui(rt_, a->http().invia(origine + "/prova/rinnovo?attivo=" + (attivo ? "1" : "0"),
                                                   codifica_modulo_segreto({})));
        ASSERT_TRUE(r && r->stato == 204);
    };
    // Switches refresh tokens back on when the test ends, also when an ASSERT returns early; the
    // provider is shared, and later tests need them. Declared after `a` and `rinnovo`, so it runs
    // while both still exist.
    struct Ripristino {
        std::function<void()> f;
        ~Ripristino() { f(); }
    } riprendi{[&] { rinnovo(true); }};

    ASSERT_FALSE(tipo(esegui(rt_, a->accedi())));
    browser_.attendi();
    const auto primo = leggi_salvati(*oidc());
    ASSERT_TRUE(primo && primo->refresh);
    rinnovo(false);
    ASSERT_FALSE(tipo(esegui(rt_, a->accedi())));
    browser_.attendi();
    const auto stesso = leggi_salvati(*oidc());
    ASSERT_TRUE(stesso && stesso->refresh);
    EXPECT_EQ(stesso->refresh->testo(), primo->refresh->testo());
    // A new identity token beside the old refresh token shows that the second answer was really
    // saved and that only the missing part was carried over.
    EXPECT_NE(stesso->id.testo(), primo->id.testo());

    browser_.opzioni = {"--utente", "bruno"};
    ASSERT_FALSE(tipo(esegui(rt_, a->accedi())));
    EXPECT_EQ(a->uid_corrente(), "bruno");
    const auto altro = leggi_salvati(*oidc());
    ASSERT_TRUE(altro);
    EXPECT_FALSE(altro->refresh) << "anna's refresh token must not sign bruno in";
}

TEST_F(Accesso, UnaUscitaDuranteLAttesaAnnulla) {
    auto a = account(provider_.issuer());
    // The hook runs when accedi() has asked for the browser but before the browser exists, so the
    // sign-out surely comes before any redirect.
    browser_.prima = [&] { EXPECT_TRUE(esegui(rt_, a->esci())); };
    EXPECT_EQ(tipo(esegui(rt_, a->accedi())), T::Annullato);
    EXPECT_FALSE(a->utente_corrente());
    EXPECT_FALSE(oidc());
}

// The browser declines the provider's form, and the refusal has to arrive as a cancellation, not
// as a login error.
TEST_F(Accesso, IlRifiutoNelBrowserAnnulla) {
    browser_.opzioni = {"--rifiuta"};
    auto a = account(provider_.issuer());
    EXPECT_EQ(tipo(esegui(rt_, a->accedi())), T::Annullato);
    EXPECT_FALSE(a->utente_corrente());
    EXPECT_FALSE(oidc());
}

// Another program listening on the redirect port.
class PortaOccupata {
public:
    // Listening is part of holding the port: on Linux, sockets that all set SO_REUSEADDR can share
    // an address as long as none of them listens. A constructor cannot use ASSERT, so a failure is
    // recorded and the test goes on.
    PortaOccupata() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        const int si = 1;
        sockaddr_in indirizzo{};
        indirizzo.sin_family = AF_INET;
        indirizzo.sin_port = htons(porta_ritorno_predefinita);
        indirizzo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // SO_REUSEADDR only to get past earlier tests' TIME_WAIT.
        if (setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &si, sizeof si) != 0 ||
            bind(fd_, reinterpret_cast<sockaddr*>(&indirizzo), sizeof indirizzo) != 0 || listen(fd_, 1) != 0)
            ADD_FAILURE() << "cannot hold port " << porta_ritorno_predefinita;
    }
    ~PortaOccupata() { close(fd_); }

private:
    int fd_;
};

TEST_F(Accesso, PortaOccupataPrimaDelBrowser) {
    PortaOccupata occupata;
    auto a = account(provider_.issuer());
    EXPECT_EQ(tipo(esegui(rt_, a->accedi())), T::PortaLogin);
    // No browser was opened: the port has to be bound before the user is sent to a page whose
    // redirect could not be received.
    EXPECT_EQ(browser_.aperti, 0);
}

TEST_F(Accesso, UnAltroNonceERifiutato) {
    browser_.opzioni = {"--utente", "anna", "--nonce-altro"};
    auto a = account(provider_.issuer());
    const auto esito = esegui(rt_, a->accedi());
    EXPECT_EQ(tipo(esito), T::Login);
    // The text names the check that failed, which tells this refusal from the other errors of type
    // Login.
    EXPECT_EQ(testo(esito), "id token: nonce");
    EXPECT_FALSE(oidc());
}

TEST_F(Accesso, UnaFirmaDiUnAltraChiaveERifiutata) {
    // The option applies to a whole provider process, so this test starts a second one and leaves
    // the shared one alone.
    Provider estraneo({"--chiavi-estranee"});
    ASSERT_FALSE(estraneo.issuer().empty());
    auto a = account(estraneo.issuer());
    const auto esito = esegui(rt_, a->accedi());
    EXPECT_EQ(tipo(esito), T::Login);
    EXPECT_EQ(testo(esito), "id token: firma");
    EXPECT_FALSE(a->utente_corrente());
}

TEST_F(Accesso, UnaConnessioneMutaVieneChiusa) {
    int muta = -1;
    // Connects before the browser starts, so the silent connection is ahead of the redirect in the
    // listener's queue, and connections are served one after the other.
    browser_.prima = [&muta] {
        muta = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in indirizzo{};
        indirizzo.sin_family = AF_INET;
        indirizzo.sin_port = htons(porta_ritorno_predefinita);
        indirizzo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed connection is only marked here and asserted after the sign-in, back in the
        // test's own body.
        if (connect(muta, reinterpret_cast<sockaddr*>(&indirizzo), sizeof indirizzo) != 0) muta = -1;
    };
    auto a = account(provider_.issuer());
    const auto inizio = std::chrono::steady_clock::now();
    const auto esito = esegui(rt_, a->accedi());
    ASSERT_FALSE(tipo(esito)) << testo(esito);
    ASSERT_GE(muta, 0);
    // The silent connection was answered and closed after its read limit, before the browser's redirect.
    std::string ricevuto(256, '\0');
    const auto n = read(muta, ricevuto.data(), ricevuto.size());
    ASSERT_GT(n, 0);
    ricevuto.resize(static_cast<std::size_t>(n));
    // No bytes were sent, so the examined request is empty, has no target and gets the 404.
    EXPECT_TRUE(ricevuto.starts_with("HTTP/1.1 404 Not Found\r\n")) << ricevuto;
    EXPECT_EQ(read(muta, ricevuto.data(), ricevuto.size()), 0) << "closed by the listener";
    // The read limit is 5 s; 4 s leaves slack and still shows that the listener waited rather than
    // closing at once.
    EXPECT_GE(std::chrono::steady_clock::now() - inizio, std::chrono::seconds(4));
    close(muta);
}

// Signing in again as the same user confirms the identity. Doing it as bruno must fail and must
// leave anna as the current user, not replace her.
TEST_F(Accesso, RiaccessoStessoUtenteRecente) {
    auto a = account(provider_.issuer());
    ASSERT_FALSE(tipo(esegui(rt_, a->accedi())));
    browser_.attendi();
    EXPECT_TRUE(esegui(rt_, a->riaccedi()));
    browser_.attendi();
    browser_.opzioni = {"--utente", "bruno"};
    const auto altro = esegui(rt_, a->riaccedi());
    ASSERT_FALSE(altro);
    EXPECT_EQ(altro.errore().tipo, T::AccountDiverso);
    EXPECT_EQ(a->uid_corrente(), "anna");
}

// The commands through the headless driver: the URL it would open is printed, and the test's browser opens it.
class Driver {
public:
    // The child process gets the private secret service's bus and a home of its own, so it shares
    // the test's keychain entry and leaves the real user's data alone.
    Driver(const std::filesystem::path& casa, const std::string& issuer)
        : p_({TESSIVAR_PROVA}, {{"DBUS_SESSION_BUS_ADDRESS", prova::segreti_privati().indirizzo_bus()},
                                {"XDG_DATA_HOME", (casa / "dati").string()},
                                {"HOME", casa.string()},
                                {"TESSIVAR_ISSUER", issuer}}) {}

    // The answer of one call; an opened URL meanwhile goes to `browser`.
    json chiama(const std::string& cmd, Browser* browser = nullptr) {
        const int id = ++ultimo_;
        p_.scrivi_riga(json{{"id", id}, {"cmd", cmd}, {"args", json::object()}}.dump());
        // Answers, events and URLs to open come mixed on one output. The URL has to be opened
        // inside this loop, because the sign-in's answer comes only after the browser has
        // finished.
        while (auto riga = p_.leggi_riga()) {
            auto j = json::parse(*riga);
            if (j.contains("apri_url") && browser) (void)browser->apri()(j["apri_url"]);
            if (j.contains("evento") && j["evento"] == "account") ++eventi;
            if (j.contains("id") && j["id"] == id) return j;
        }
        // The failure has to be recorded here: a member missing from the empty object reads as
        // null, which some callers expect.
        ADD_FAILURE() << "no answer to " << cmd;
        return json::object();
    }
    // Waits for the start-up restore's event.
    void attendi_evento() {
        // Returns at once if chiama() has already counted an event, and gives up when the driver's
        // output ends.
        while (eventi == 0)
            if (auto riga = p_.leggi_riga(); !riga)
                break;
            else if (json::parse(*riga).value("evento", "") == "account")
                ++eventi;
    }
    int chiudi() { return p_.chiudi(); }
    int eventi = 0;

private:
    prove::Interattivo p_;
    int ultimo_ = 0;
};

// Two driver processes share one home and one keychain: the first signs in, the second must find
// the user again at start-up and then sign out.
TEST_F(Accesso, ComandiDelDriver) {
    prove::CartellaTemporanea casa;
    {
        Driver d(casa.percorso(), provider_.issuer());
        d.attendi_evento();
        EXPECT_EQ(d.eventi, 1);
        EXPECT_EQ(d.chiama("account_stato")["ok"], (json{{"errore", nullptr}, {"stato", "fuori"}, {"utente", nullptr}}));
        // account_stato took id 1, so this answer carries 2. Comparing the whole object also shows
        // that no token comes back with it.
        EXPECT_EQ(d.chiama("account_accedi", &browser_), (json{{"id", 2}, {"ok", nullptr}}));
        EXPECT_EQ(browser_.aperti, 1);
        EXPECT_EQ(d.chiama("account_stato")["ok"]["utente"],
                  (json{{"email", "anna@esempio.test"}, {"nome", "Utente anna"}, {"uid", "anna"}}));
        EXPECT_EQ(d.chiudi(), 0);
    }
    {
        Driver d(casa.percorso(), provider_.issuer());
        d.attendi_evento();
        EXPECT_EQ(d.chiama("account_stato")["ok"]["utente"]["uid"], "anna");
        EXPECT_EQ(d.chiama("account_esci"), (json{{"id", 2}, {"ok", nullptr}}));
        EXPECT_EQ(d.chiama("account_stato")["ok"]["utente"], nullptr);
        // Signing out again when nobody is signed in is a success as well.
        EXPECT_EQ(d.chiama("account_esci"), (json{{"id", 4}, {"ok", nullptr}}));
        EXPECT_EQ(d.chiudi(), 0);
    }
    EXPECT_FALSE(oidc());
}

}  // namespace
}  // namespace tessivar::nucleo

namespace tessivar::nucleo {
namespace {

TEST_F(Accesso, CodiciDeiComandi) {
    prove::CartellaTemporanea casa;
    Driver d(casa.percorso(), provider_.issuer());
    {
        // Scoped so that the port is free again before the second sign-in of this test.
        PortaOccupata occupata;
        EXPECT_EQ(d.chiama("account_accedi", &browser_)["err"], (json{{"codice", "sync_porta_login"}}));
        EXPECT_EQ(browser_.aperti, 0);
    }
    browser_.opzioni = {"--rifiuta"};
    EXPECT_EQ(d.chiama("account_accedi", &browser_)["err"], (json{{"codice", "sync_annullato"}}));
    // Still one: the attempt on the occupied port opened nothing, and this is the declined one.
    EXPECT_EQ(browser_.aperti, 1);
    EXPECT_EQ(d.chiama("account_stato")["ok"]["utente"], nullptr);
    EXPECT_EQ(d.chiudi(), 0);
}

}  // namespace
}  // namespace tessivar::nucleo
