// The account's readers and checks as tables: the saved sign-in, identity-token claims, discovery and token
// answers, the form serializer, the listener's request reader and its byte-exact answers.
#include "nucleo/account/accesso.hpp"
#include "nucleo/account/account.hpp"
#include "nucleo/account/claims.hpp"
#include "nucleo/account/ritorno.hpp"
#include "prove/attendi.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace tessivar::nucleo {
namespace {

using nlohmann::json;
using T = ErroreAccount::Tipo;

// The length sodium gives includes the closing NUL that sodium_bin2base64 writes, so the last
// character is dropped afterwards.
std::string b64url(std::string_view testo) {
    std::string uscita(sodium_base64_encoded_len(testo.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(uscita.data(), uscita.size(), reinterpret_cast<const unsigned char*>(testo.data()), testo.size(),
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    uscita.resize(uscita.size() - 1);
    return uscita;
}

// A token with the given claims and a signature that is plain text: the readers tested with it
// look at the claims and do not verify.
std::string token(const std::string& claims) { return "eyJhbGciOiJSUzI1NiJ9." + b64url(claims) + ".firma"; }

// The reader takes an object or the pair [refresh, id]. A refresh that is null or absent means the
// same; the id must be a text. Unknown members are skipped, but no name may appear twice, not even
// an unknown one, and nothing except white space may follow the value.
TEST(Salvati, LettoreStretto) {
    struct Caso {
        std::string testo;
        bool leggibile;
        std::optional<std::string> refresh;
    };
    const Caso casi[] = {
        {R"({"refresh":"r1","id":"i"})", true, "r1"},
        {R"( {"id":"i","refresh":null} )", true, std::nullopt},
        {R"({"id":"i"})", true, std::nullopt},
        {R"({"id":"i","access":"x"})", true, std::nullopt},
        {R"(["r2","i"])", true, "r2"},
        {R"([null,"i"])", true, std::nullopt},
        {R"({"refresh":1,"id":"i"})", false, {}},
        {R"({"refresh":"r"})", false, {}},
        {R"({"id":1})", false, {}},
        {R"({"id":"i","id":"j"})", false, {}},
        {R"({"id":"i","x":1,"x":2})", false, {}},
        {R"({"id":"i"} x)", false, {}},
        {R"({"id":"i"}{})", false, {}},
        {R"(["i"])", false, {}},
        {R"(["r","i","x"])", false, {}},
        {R"("i")", false, {}},
        {"", false, {}},
    };
    // ASSERT_EQ stops at the first case read wrongly, so the dereferences below it run only on a
    // value that exists.
    for (const auto& c : casi) {
        const auto s = leggi_salvati(c.testo);
        ASSERT_EQ(s.has_value(), c.leggibile) << c.testo;
        if (!s) continue;
        EXPECT_EQ(s->id.testo(), "i") << c.testo;
        EXPECT_EQ(s->refresh ? std::optional<std::string>(std::string(s->refresh->testo())) : std::nullopt, c.refresh)
            << c.testo;
    }
}

TEST(Salvati, ScritturaCompattaInOrdine) {
    const auto testo = [](const Salvati& s) { return std::string(scrivi_salvati(s).testo()); };
    EXPECT_EQ(testo({std::nullopt, Segreto::da_testo("a.b.c")}), R"({"refresh":null,"id":"a.b.c"})");
    EXPECT_EQ(testo({Segreto::da_testo("r\"\\\n"), Segreto::da_testo("x")}), R"({"refresh":"r\"\\\u000a","id":"x"})");
    const auto riletto = leggi_salvati(testo({Segreto::da_testo("r\"\\\n"), Segreto::da_testo("x")}));
    ASSERT_TRUE(riletto && riletto->refresh);
    EXPECT_EQ(riletto->refresh->testo(), "r\"\\\n");
}

// Missing fields are written as null, so whoever reads the object finds the same three keys for
// each user.
TEST(Utente, JsonConChiaviOrdinateENull) {
    EXPECT_EQ(json_utente({"u1", std::nullopt, std::nullopt}).dump(), R"({"email":null,"nome":null,"uid":"u1"})");
    EXPECT_EQ(json_utente({"u1", "a@b", "Anna"}).dump(), R"({"email":"a@b","nome":"Anna","uid":"u1"})");
}

// A token has exactly three parts, and its middle one must be unpadded base64url of a JSON object
// whose sub is a non-empty text. Trailing '=' is tolerated: the 12 bytes of `claims` make 16
// characters and need no padding, yet the case with "==" is read. The signature is not looked at
// here.
TEST(IdToken, Lettura) {
    const std::string claims = R"({"sub":"u1"})";
    struct Caso {
        std::string token;
        bool leggibile;
    };
    const Caso casi[] = {
        {token(claims), true},
        {"a." + b64url(claims) + "==.c", true},
        {".." , false},
        {"a." + b64url(claims), false},
        {"a." + b64url(claims) + ".c.d", false},
        {"a." + b64url("[1]") + ".c", false},
        {"a." + b64url(R"({"sub":""})") + ".c", false},
        {"a." + b64url(R"({"sub":1})") + ".c", false},
        {"a." + b64url(R"({"x":"y"})") + ".c", false},
        {"a." + b64url(claims) + "!.c", false},
        {"a." + b64url(claims + " x") + ".c", false},
        {"a.eyJzdWIiOiJ1In0x.c", false},  // an impossible length
        {"a.eyJzdWIiOiJ1In1.c", false},   // spare bits set
    };
    for (const auto& c : casi) EXPECT_EQ(leggi_id_token(c.token).has_value(), c.leggibile) << c.token;
}

// The checks run in the order iss, aud, nonce, exp, and the first that fails names the error. The
// issuer must match to the last character, so one without its final slash is refused. The audience
// may be a text or a list that contains the client. exp must be an integer later than `ora`:
// 1000001 passes, 1000000 does not.
TEST(IdToken, VerificaInOrdine) {
    const std::string iss = "https://auth.varn.eu/application/o/tessivar/";
    const std::uint64_t ora = 1'000'000;
    const json buono = {{"sub", "u"}, {"iss", iss}, {"aud", "tessivar"}, {"nonce", "n"}, {"exp", ora + 1}};
    // Copies the valid claims and changes a single one, so that each case can fail for that claim
    // alone; a discarded value stands for "remove it".
    auto con = [&](const char* k, json v) {
        json c = buono;
        if (v.is_discarded())
            c.erase(k);
        else
            c[k] = std::move(v);
        return c;
    };
    // JSON text cannot produce a discarded value, so the marker cannot be mistaken for a claim, as
    // null could.
    const json via = json::value_t::discarded;
    struct Caso {
        json claims;
        std::optional<std::string> errore;
    };
    // 2e6 and 1000001.0 are later than `ora` but are floating-point numbers in JSON, and therefore
    // refused. The last case breaks both iss and exp, and the answer must be iss.
    const Caso casi[] = {
        {buono, std::nullopt},
        {con("aud", json::array({"altro", "tessivar"})), std::nullopt},
        {con("iss", iss.substr(0, iss.size() - 1)), "iss"},
        {con("iss", via), "iss"},
        {con("aud", json::array()), "aud"},
        {con("aud", "Tessivar"), "aud"},
        {con("aud", 1), "aud"},
        {con("nonce", "m"), "nonce"},
        {con("nonce", via), "nonce"},
        {con("exp", ora), "exp"},
        {con("exp", -1), "exp"},
        {con("exp", 2e6), "exp"},
        {con("exp", json::parse("1000001.0")), "exp"},
        {con("exp", "2000000"), "exp"},
        {con("exp", via), "exp"},
        {[&] { json c = con("iss", "x"); c["exp"] = 1; return c; }(), "iss"},
    };
    for (const auto& c : casi) {
        const auto e = verifica_id_token(c.claims, iss, "n", "tessivar", ora);
        if (!c.errore) {
            EXPECT_TRUE(e) << c.claims.dump();
            continue;
        }
        ASSERT_FALSE(e) << c.claims.dump();
        EXPECT_EQ(e.errore().tipo, T::Login);
        EXPECT_EQ(e.errore().testo, "id token: " + *c.errore) << c.claims.dump();
    }
}

// The name falls back to preferred_username when it is null. An email of the wrong type counts as
// missing and does not spoil the sign-in: only sub is indispensable.
TEST(IdToken, UtenteDaiClaims) {
    EXPECT_EQ(utente_da_claims({{"sub", "u"}, {"name", nullptr}, {"preferred_username", "p"}}),
              (Utente{"u", std::nullopt, "p"}));
    EXPECT_EQ(utente_da_claims({{"sub", "u"}, {"name", "N"}, {"preferred_username", "p"}, {"email", "e"}}),
              (Utente{"u", "e", "N"}));
    EXPECT_EQ(utente_da_claims({{"sub", "u"}, {"email", 3}}), (Utente{"u", std::nullopt, std::nullopt}));
}

// The provider's auth_time may lie up to 60 s before the start of the new sign-in: with a start of
// 5000, 4940 passes and 4939 needs a login. It must be a non-negative integer, so 4999.5 is
// refused although it lies in the window. Without a known uid any user is accepted.
TEST(IdToken, Riaccesso) {
    const std::uint64_t inizio = 5000;
    struct Caso {
        std::optional<std::string> uid;
        json claims;
        std::optional<T> errore;
    };
    // The last case has both another user and an old auth_time and must answer AccountDiverso, so
    // the user is compared first.
    const Caso casi[] = {
        {"u", {{"sub", "u"}, {"auth_time", inizio - 60}}, std::nullopt},
        {std::nullopt, {{"sub", "v"}, {"auth_time", inizio + 3}}, std::nullopt},
        {"u", {{"sub", "u"}, {"auth_time", inizio - 61}}, T::ServeLogin},
        {"u", {{"sub", "u"}}, T::ServeLogin},
        {"u", {{"sub", "u"}, {"auth_time", 4999.5}}, T::ServeLogin},
        {"u", {{"sub", "u"}, {"auth_time", -1}}, T::ServeLogin},
        {"u", {{"sub", "v"}, {"auth_time", 1}}, T::AccountDiverso},
    };
    for (const auto& c : casi) {
        const auto e = verifica_riaccesso(c.uid, inizio, c.claims);
        EXPECT_EQ(e ? std::nullopt : std::optional<T>(e.errore().tipo), c.errore) << c.claims.dump();
    }
}

TEST(Provider, Scoperta) {
    // The members stand in another order and among unknown ones, one of them a list, which the
    // reader has to skip whole.
    const std::string pieno = R"({"jwks_uri":"https://x/j","issuer":"https://x/","userinfo_endpoint":"u",
        "token_endpoint":"https://x/t","scopes_supported":["openid"],"authorization_endpoint":"https://x/a"})";
    const auto s = leggi_scoperta(pieno);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->token_endpoint, "https://x/t");
    // One case each for a null endpoint, a missing one, a repeated member and a value that is no
    // object. None may yield a partly filled Scoperta.
    for (const std::string rotto : {R"({"issuer":"i","authorization_endpoint":null,"token_endpoint":"t","jwks_uri":"j"})",
                                    R"({"issuer":"i","authorization_endpoint":"a","token_endpoint":"t"})",
                                    R"({"issuer":"i","issuer":"i","authorization_endpoint":"a","token_endpoint":"t","jwks_uri":"j"})",
                                    R"(["i","a","t","j"] )"})
        EXPECT_FALSE(leggi_scoperta(rotto)) << rotto;
    const std::string https = "https://auth.varn.eu/application/o/tessivar/", locale = "http://127.0.0.1:9/p/";
    EXPECT_TRUE(endpoint_accettabile(https, "https://altro/t"));
    EXPECT_FALSE(endpoint_accettabile(https, "http://127.0.0.1:9/t"));
    EXPECT_TRUE(endpoint_accettabile(locale, "http://127.0.0.1:9/t"));
    EXPECT_FALSE(endpoint_accettabile(locale, "http://localhost:9/t"));
    EXPECT_FALSE(endpoint_accettabile(https, "HTTPS://x/t"));
}

// A null token counts as absent, and so does a missing expires_in. When given, expires_in must be
// a non-negative integer: 36e2 has the value 3600 but is a floating-point number in JSON, and the
// whole answer is refused.
TEST(Provider, RispostaToken) {
    const auto r = leggi_risposta_token(R"({"access_token":"a","token_type":"Bearer","expires_in":3600,"id_token":null})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->access_token.testo(), "a");
    EXPECT_FALSE(r->id_token);
    EXPECT_EQ(r->expires_in, 3600u);
    EXPECT_FALSE(leggi_risposta_token(R"({"access_token":"a"})")->expires_in);
    for (const std::string rotto : {R"({"token_type":"Bearer"})", R"({"access_token":"a","expires_in":3600.5})",
                                    R"({"access_token":"a","expires_in":-1})", R"({"access_token":"a","expires_in":36e2})",
                                    R"({"access_token":"a","access_token":"b"})", R"({"access_token":"a","refresh_token":1})"})
        EXPECT_FALSE(leggi_risposta_token(rotto)) << rotto;
}

// The error code in the body is looked at before the status: invalid_grant asks for a new login
// even with a 503. Any other 503 counts as a network error and carries no text. What remains is a
// login error with the provider's code as its text, or the status number when the body has no
// readable code.
TEST(Provider, ErroriDelToken) {
    struct Caso {
        long stato;
        std::string corpo;
        T tipo;
        std::string testo;
    };
    const Caso casi[] = {
        {400, R"({"error":"invalid_grant"})", T::ServeLogin, ""},
        {503, R"({"error":"invalid_grant"})", T::ServeLogin, ""},
        {503, R"({"error":"temporarily_unavailable"})", T::Rete, ""},
        {401, R"({"error":"invalid_client","error_description":"no"})", T::Login, "invalid_client"},
        {400, "<html>", T::Login, "400"},
        {400, R"({"error":3})", T::Login, "400"},
    };
    for (const auto& c : casi) {
        const auto e = errore_token(c.stato, c.corpo);
        EXPECT_EQ(e.tipo, c.tipo) << c.corpo;
        EXPECT_EQ(e.testo, c.testo) << c.corpo;
    }
}

// Spaces become '+', while '*', '-', '.' and '_' stay. Other characters are escaped byte by byte:
// '&', '=' and '+' inside a value become %26, %3D and %2B, so they cannot be taken for separators,
// and "é" gives the two escapes of its UTF-8 bytes.
TEST(Provider, ModuloCodificato) {
    EXPECT_EQ(codifica_modulo({{"a b", "x&y=z+1"}, {"k", "*-._~é"}}), "a+b=x%26y%3Dz%2B1&k=*-._%7E%C3%A9");
    // The variant for secrets has to encode in the same way; only the type of its result differs.
    EXPECT_EQ(codifica_modulo_segreto({{"grant_type", "refresh_token"}, {"scope", "openid email"}}).testo(),
              "grant_type=refresh_token&scope=openid+email");
}

TEST(Accesso, VerificatoreESfida) {
    // Unpadded base64 carries 6 bits a character: 32 bytes are 256 bits and need 43 characters, 16
    // bytes are 128 bits and need 22.
    EXPECT_EQ(casuale_b64(32).size(), 43u);
    EXPECT_EQ(casuale_b64(16).size(), 22u);
    EXPECT_NE(casuale_b64(16), casuale_b64(16));
    // The S256 example of RFC 7636, appendix B.
    EXPECT_EQ(sfida_pkce("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// The pairs are appended in the order given. An endpoint that already has a query keeps it and is
// extended with '&' instead of '?'. A text that is no URL gives nothing.
TEST(Accesso, UrlDiAutorizzazione) {
    const std::vector<std::pair<std::string, std::string>> coppie = {{"scope", "openid profile"}, {"state", "s"}};
    EXPECT_EQ(url_autorizzazione("https://x.test/auth", coppie), "https://x.test/auth?scope=openid+profile&state=s");
    EXPECT_EQ(url_autorizzazione("https://x.test/auth?tenant=1", coppie),
              "https://x.test/auth?tenant=1&scope=openid+profile&state=s");
    EXPECT_FALSE(url_autorizzazione("non un url", coppie));
}

TEST(Ritorno, RisposteAlByte) {
    // The head takes 124 bytes, so 362 leaves 238 for the page. This ties the Content-Length to
    // the body that is really sent, which the static_assert checks only on the separate constant.
    EXPECT_EQ(risposta_successo.size(), 362u);
    EXPECT_TRUE(risposta_successo.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                                              "Content-Length: 238\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"
                                              "<!doctype html><meta charset=utf-8><title>Tessivar</title><body style=\""));
    EXPECT_TRUE(risposta_successo.ends_with("height:90vh\"><p>Puoi tornare a Tessivar. &middot; You can go back to Tessivar.</p>"));
    EXPECT_EQ(risposta_rifiuto, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(risposta_rifiuto.size(), 66u);
    EXPECT_EQ(risposta_non_trovato, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(risposta_non_trovato.size(), 64u);
}

// The path must be exactly /oauth and the method GET in capitals, otherwise the answer is 404. A
// missing or wrong state, or a wrong issuer, is a 400 and lets the wait go on. Everything after
// that concludes the sign-in, with a code or with an error.
TEST(Ritorno, EsameDellaRichiesta) {
    const std::string iss = "https://auth.varn.eu/application/o/tessivar/";
    using E = EsameRichiesta::Tipo;
    struct Caso {
        std::string richiesta;
        E tipo;
        // A text is the expected code, a type the expected error; `testo` counts only for errors.
        // Cases that do not conclude leave both at their defaults, and the loop skips them.
        std::variant<std::string, T> esito = std::string();
        std::string testo = {};
    };
    // The leading space ends the target; without it the version would become part of the last
    // parameter.
    const std::string fine = " HTTP/1.1\r\nHost: 127.0.0.1:47991\r\n\r\n";
    // For a repeated parameter the first one counts. Names and values are compared decoded, so
    // s%31 is s1 and a+b%2B is "a b+". An empty code still counts as a code, and an empty error as
    // an error.
    const Caso casi[] = {
        {"GET /oauth?state=s1&code=c1" + fine, E::Concluso, std::string("c1")},
        {"GET /oauth?code=c1&state=s1&iss=" + iss + fine, E::Concluso, std::string("c1")},
        {"GET /oauth?state=s1&code=" + fine, E::Concluso, std::string()},
        {"GET /oauth?state=s1&state=x&code=c" + fine, E::Concluso, std::string("c")},
        {"GET /oauth?state=s%31&code=a+b%2B" + fine, E::Concluso, std::string("a b+")},
        {"GET /oauth?state=s1&error=access_denied&code=c" + fine, E::Concluso, T::Annullato},
        {"GET /oauth?state=s1&error=server_error&error_description=x" + fine, E::Concluso, T::Login, "server_error"},
        {"GET /oauth?state=s1&error=" + fine, E::Concluso, T::Login, ""},
        {"GET /oauth?state=s1" + fine, E::Concluso, T::Login, "risposta senza codice"},
        {"GET /oauth?state=s1&code=c", E::Concluso, std::string("c")},  // cut short: handled as it stands
        {"GET /oauth?state=s2&code=c" + fine, E::Rifiutato},
        {"GET /oauth?code=c" + fine, E::Rifiutato},
        {"GET /oauth?state=s1&code=c&iss=" + iss + "/" + fine, E::Rifiutato},
        {"GET /favicon.ico" + fine, E::NonTrovato},
        {"POST /oauth?state=s1&code=c" + fine, E::NonTrovato},
        {"get /oauth?state=s1&code=c" + fine, E::NonTrovato},
        {"GET /oauth/?state=s1&code=c" + fine, E::NonTrovato},
        {"", E::NonTrovato},
        {"GET *" + fine, E::NonTrovato},
    };
    for (const auto& c : casi) {
        const auto e = esamina_richiesta(c.richiesta, "s1", iss);
        ASSERT_EQ(e.tipo, c.tipo) << c.richiesta;
        if (c.tipo != E::Concluso) continue;
        if (const auto* codice = std::get_if<std::string>(&c.esito)) {
            ASSERT_TRUE(e.esito) << c.richiesta;
            EXPECT_EQ(*e.esito, *codice);
        } else {
            ASSERT_FALSE(e.esito) << c.richiesta;
            EXPECT_EQ(e.esito.errore().tipo, std::get<T>(c.esito));
            EXPECT_EQ(e.esito.errore().testo, c.testo);
        }
    }
}

TEST(Ritorno, TestaTagliataAlBuffer) {
    // Past 8192 bytes the request is cut: the query is read from what is left of the first line.
    std::string lunga = "GET /oauth?code=c&state=s1&x=" + std::string(9000, 'a');
    // The cut falls inside the run of 'a', so neither the space after the target nor a line end is
    // left. state and code come before it and are still found.
    lunga.resize(buffer_richiesta);
    EXPECT_EQ(esamina_richiesta(lunga, "s1", "i").tipo, EsameRichiesta::Tipo::Concluso);
    EXPECT_FALSE(testa_completa("GET / HTTP/1.1\r\n\r"));
    EXPECT_TRUE(testa_completa("GET / HTTP/1.1\r\n\r\n"));
}

// A name without '=' has an empty value, while a name that does not occur gives nothing. Names are
// decoded and must match whole. Broken escapes stay as they are, and a byte that is not UTF-8
// becomes U+FFFD.
TEST(Ritorno, ParametriDellaQuery) {
    EXPECT_EQ(parametro_query("a=1&b=2&a=3", "a"), "1");
    EXPECT_EQ(parametro_query("a&b=2", "a"), "");
    EXPECT_EQ(parametro_query("%61=x", "a"), "x");
    EXPECT_EQ(parametro_query("a=%ZZ%4", "a"), "%ZZ%4");
    EXPECT_EQ(parametro_query("a=%FF", "a"), "\xEF\xBF\xBD");
    EXPECT_FALSE(parametro_query("", "a"));
    EXPECT_FALSE(parametro_query("ab=1", "a"));
}

}  // namespace
}  // namespace tessivar::nucleo

// The listener on a port of its own: an endless head is cut at the buffer, a connection that trickles bytes is
// cut at its deadline, and the redirect that follows still ends the wait.
namespace tessivar::nucleo {
namespace {

// A plain blocking client, independent of the runtime under test, so that it can send a head in
// pieces or never finish it.
class Cliente {
public:
    explicit Cliente(unsigned short porta) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(porta);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect";
    }
    ~Cliente() { close(fd_); }
    // The listener may already have closed the connection. MSG_NOSIGNAL turns the SIGPIPE that
    // would end the test program into an error, which is ignored on purpose.
    void invia(std::string_view byte) { (void)!send(fd_, byte.data(), byte.size(), MSG_NOSIGNAL); }
    // True once the listener answered or closed.
    bool risposto() {
        char c;
        // MSG_PEEK leaves the byte in place for ricevi(), and MSG_DONTWAIT gives -1 while nothing
        // has arrived. A closed connection gives 0 and counts as answered.
        return recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
    }
    // Everything until the listener closes.
    std::string ricevi() {
        std::string tutto;
        char buf[512];
        for (ssize_t n; (n = recv(fd_, buf, sizeof buf, 0)) > 0;) tutto.append(buf, static_cast<std::size_t>(n));
        return tutto;
    }

private:
    int fd_;
};

TEST(Ritorno, AscoltatoreConLimitiPerConnessione) {
    runtime::Runtime rt(2, 1);
    // Port 0 lets the system choose a free port, read back below, so this test does not depend on
    // the fixed one.
    boost::asio::ip::tcp::acceptor ascoltatore(rt.executor(), {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    const auto porta = ascoltatore.local_endpoint().port();
    // The coroutine refers to `ascoltatore`, which therefore has to live until the future is
    // ready.
    auto attesa = boost::asio::co_spawn(boost::asio::make_strand(rt.executor()),
                                        attendi_redirect(ascoltatore, "s1", "i"), boost::asio::use_future);

    Cliente lungo(porta);
    // 24576 bytes without a line end, three times the buffer. The listener must answer without
    // reading it all, and the 404 must arrive complete.
    lungo.invia(std::string(3 * buffer_richiesta, 'x'));
    EXPECT_EQ(lungo.ricevi(), risposta_non_trovato);

    const auto inizio = std::chrono::steady_clock::now();
    std::string risposta;
    std::atomic<bool> in_coda = false;
    std::thread goccia([&] {
        Cliente c(porta);
        in_coda = true;  // connected: first in the listener's queue
        // Eight bytes at 2 s each last 16 s, longer than the 10 s allowed to a connection, and no
        // single pause reaches the 5 s read limit. So it is the connection's own deadline that
        // ends this one.
        for (int i = 0; i < 8 && !c.risposto(); ++i) {
            c.invia("G");
            std::this_thread::sleep_for(std::chrono::seconds(2));  // the trickle's pace, below the read deadline
        }
        risposta = c.ricevi();
    });
    // The redirect may connect only once the trickle is in the queue; in the other order it would
    // be answered at once and the deadline would go untested.
    EXPECT_TRUE(prove::attendi_che([&] { return in_coda.load(); }));
    Cliente ritorno(porta);  // waits in the queue behind the trickle
    ritorno.invia("GET /oauth?state=s1&code=c9 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(ritorno.ricevi(), risposta_successo);
    const auto durata = std::chrono::steady_clock::now() - inizio;
    // `risposta` is written by the other thread, so it may be read only after the join.
    goccia.join();
    EXPECT_EQ(risposta, risposta_non_trovato);
    // The redirect had to wait for the trickle's deadline, hence about 10 s, with 200 ms of slack.
    // The upper limit of 15 s would be missed if each byte started the wait anew: the last one is
    // sent at about 14 s.
    EXPECT_GE(durata, scadenza_connessione - std::chrono::milliseconds(200));
    EXPECT_LT(durata, scadenza_connessione + attesa_lettura);
    const auto esito = attesa.get();
    ASSERT_TRUE(esito);
    EXPECT_EQ(*esito, "c9");
}

}  // namespace
}  // namespace tessivar::nucleo

// The signature check with keys made here: RS256 and ES256 verify with the published key, and nothing else does.
namespace tessivar::nucleo {
namespace {

// Owns its key and frees it in the destructor, so an object must not be copied: two would free the
// same key. `alg` chooses the shape of the published key and of the signature; the algorithm
// claimed in a token's header is passed separately, so that a test can make the two disagree.
struct Firmatario {
    EVP_PKEY* chiave;
    std::string alg;
    ~Firmatario() { EVP_PKEY_free(chiave); }

    static std::string b64(const std::vector<unsigned char>& byte) {
        return b64url(std::string_view(reinterpret_cast<const char*>(byte.data()), byte.size()));
    }
    // OpenSSL allocates the number because n starts as null, and the caller frees it. The bytes
    // come out big-endian and without leading zeros, as a published RSA key needs them.
    static std::vector<unsigned char> bn(EVP_PKEY* k, const char* nome) {
        BIGNUM* n = nullptr;
        EXPECT_EQ(EVP_PKEY_get_bn_param(k, nome, &n), 1);
        std::vector<unsigned char> byte(static_cast<std::size_t>(BN_num_bytes(n)));
        BN_bn2bin(n, byte.data());
        BN_free(n);
        return byte;
    }
    json jwk(const std::string& kid) const {
        if (alg == "RS256")
            return {{"kty", "RSA"}, {"kid", kid}, {"n", b64(bn(chiave, "n"))}, {"e", b64(bn(chiave, "e"))}};
        // An uncompressed P-256 point is one marker byte, 32 bytes of x and 32 of y, 65 in all.
        // Slicing at 1 and 33 keeps both coordinates at full width, leading zeros included.
        std::vector<unsigned char> punto(65);
        std::size_t n = 0;
        EXPECT_EQ(EVP_PKEY_get_octet_string_param(chiave, "pub", punto.data(), punto.size(), &n), 1);
        return {{"kty", "EC"}, {"crv", "P-256"}, {"kid", kid},
                {"x", b64({punto.begin() + 1, punto.begin() + 33})}, {"y", b64({punto.begin() + 33, punto.end()})}};
    }
    // Signs the encoded header and claims joined by a dot, the same text that opens the finished
    // token. The header is signed as given, even when it names an algorithm other than the one
    // used.
    std::string firma(const std::string& testa, const std::string& claims) const {
        const std::string firmato = b64url(testa) + "." + b64url(claims);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        std::size_t n = 0;
        EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, chiave), 1);
        // The first call only asks for the largest possible size. An ECDSA signature in DER can
        // turn out shorter, so the buffer is cut to the real length after the second call.
        EXPECT_EQ(EVP_DigestSign(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(firmato.data()), firmato.size()), 1);
        std::vector<unsigned char> sig(n);
        EXPECT_EQ(EVP_DigestSign(ctx, sig.data(), &n, reinterpret_cast<const unsigned char*>(firmato.data()), firmato.size()), 1);
        sig.resize(n);
        EVP_MD_CTX_free(ctx);
        // A token carries r and s as 32 bytes each, not as DER. The padded conversion matters: a
        // number with a leading zero byte would otherwise be shorter and shift the rest.
        if (alg == "ES256") {  // DER to r || s
            const unsigned char* p = sig.data();
            ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
            sig.assign(64, 0);
            BN_bn2binpad(ECDSA_SIG_get0_r(s), sig.data(), 32);
            BN_bn2binpad(ECDSA_SIG_get0_s(s), sig.data() + 32, 32);
            ECDSA_SIG_free(s);
        }
        return firmato + "." + b64(sig);
    }
};

// A token is valid when a published key of the fitting type verifies it. A missing kid does not
// prevent that, but a kid that names a key of the other type does, and so does a key that merely
// claims a published kid. RS512, HS256 and "none" are refused.
TEST(Firma, ChiaviPubblicate) {
    const Firmatario rsa{EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048}), "RS256"};
    const Firmatario ec{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), "ES256"};
    // Never published: `insieme` holds the other two keys, and the token signed with this one
    // claims the kid of `ec`.
    const Firmatario altra{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), "ES256"};
    const std::string claims = R"({"sub":"u"})";
    const std::string insieme = json{{"keys", {rsa.jwk("r"), ec.jwk("e")}}}.dump();
    struct Caso {
        std::string token;
        bool valida;
    };
    const Caso casi[] = {
        {rsa.firma(R"({"alg":"RS256","kid":"r"})", claims), true},
        {ec.firma(R"({"alg":"ES256","kid":"e"})", claims), true},
        {ec.firma(R"({"alg":"ES256"})", claims), true},
        {rsa.firma(R"({"alg":"RS256","kid":"e"})", claims), false},
        {altra.firma(R"({"alg":"ES256","kid":"e"})", claims), false},
        {rsa.firma(R"({"alg":"RS512","kid":"r"})", claims), false},
        {b64url(R"({"alg":"none"})") + "." + b64url(claims) + ".", false},
        {b64url(R"({"alg":"HS256","kid":"r"})") + "." + b64url(claims) + ".c2ln", false},
        {[&] {
             auto t = rsa.firma(R"({"alg":"RS256","kid":"r"})", claims);
             // Puts other claims of the same length between the dots and leaves the signature
             // alone, so only the signature check can notice.
             return t.replace(t.find('.') + 1, b64url(claims).size(), b64url(R"({"sub":"v"})"));
         }(),
         false},
    };
    for (const auto& c : casi) EXPECT_EQ(firma_valida(c.token, insieme), c.valida) << c.token.substr(0, 60);
    // A key set that is empty or cannot be parsed makes the token invalid; neither may throw or
    // let it pass.
    EXPECT_FALSE(firma_valida(casi[0].token, R"({"keys":[]})"));
    EXPECT_FALSE(firma_valida(casi[0].token, "not json"));
}

}  // namespace
}  // namespace tessivar::nucleo
