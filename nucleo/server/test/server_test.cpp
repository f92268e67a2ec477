// The sync-server client: its readers as tables, the sender's attempts and limits against a scripted peer, and the
// authorised requests and vault envelopes against our sync server and the real provider on loopback.
#include "nucleo/server/server.hpp"
#include "nucleo/test/prova_sync.hpp"
#include "nucleo/test/segreti_privati.hpp"
#include "prove/server_finto.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace tessivar::nucleo {
namespace {

namespace asio = boost::asio;
using prove::risposta_http;
using M = RichiestaServer::Metodo;

TEST(Cliente, BaseSenzaBarreFinali) {
    EXPECT_EQ(togli_barre_finali("https://a.b///"), "https://a.b");
    EXPECT_EQ(togli_barre_finali("https://a.b"), "https://a.b");
    EXPECT_EQ(togli_barre_finali("/"), "");
    EXPECT_EQ(togli_barre_finali(""), "");
    EXPECT_EQ(togli_barre_finali("https://é/"), "https://é");
}

// An empty etag is accepted as a present, empty value, which differs from the refusals below it: a
// byte above ASCII, a control byte and DEL each give no value at all.
TEST(Cliente, EtagEUtf8) {
    EXPECT_EQ(etag_accettabile("\"a b\tc\""), "\"a b\tc\"");
    EXPECT_EQ(etag_accettabile(""), "");
    EXPECT_FALSE(etag_accettabile("\"a\x80\""));
    EXPECT_FALSE(etag_accettabile("\"a\x01\""));
    EXPECT_FALSE(etag_accettabile("\"a\x7f\""));
    EXPECT_EQ(testo_utf8("ok \xC3\xA9"), "ok \xC3\xA9");
    // The literal is split because a hex escape takes in as many hex digits as follow, and "b" is
    // one. The stray byte becomes the three bytes of U+FFFD.
    EXPECT_EQ(testo_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    // A two-byte sequence cut off after its lead byte is replaced too, not dropped.
    EXPECT_EQ(testo_utf8("\xC3"), "\xEF\xBF\xBD");
}

// The rows pin how errore_dal_server treats damaged bodies. Text after the object, or a missing
// closing brace, spoils the whole document, so even a well-formed "errore" is lost, whereas
// surrounding spaces do no harm. The counter must be written as a non-negative integer: 1e2 reads
// as floating point and is ignored, while 18446744073709551615, the largest 64-bit value, is kept
// exactly.
TEST(Cliente, ErroreDalServer) {
    struct Caso {
        std::string corpo;
        std::optional<std::string> codice;
        std::optional<std::uint64_t> contatore;
    };
    const Caso casi[] = {
        {R"({"errore":"x"})", "x", std::nullopt},
        {R"({"errore":5,"contatore":-1})", std::nullopt, std::nullopt},
        {R"({"contatore":7})", std::nullopt, 7},
        {R"({"contatore":18446744073709551615,"errore":"a"})", "a", 18446744073709551615ull},
        {R"({"contatore":7.0})", std::nullopt, std::nullopt},
        {R"({"contatore":1e2})", std::nullopt, std::nullopt},
        {R"({"errore":"x"} y)", std::nullopt, std::nullopt},
        {R"( {"errore":"x"} )", "x", std::nullopt},
        {R"(["errore"])", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"{\"errore\":\"x\"", std::nullopt, std::nullopt},
    };
    for (const auto& c : casi) {
        const auto e = errore_dal_server({500, c.corpo, std::nullopt});
        // The status comes from the answer and not from the body, so it stays 500 even for an
        // empty or unreadable one.
        EXPECT_EQ(e.stato, 500);
        EXPECT_EQ(e.codice, c.codice) << c.corpo;
        EXPECT_EQ(e.contatore, c.contatore) << c.corpo;
    }
    EXPECT_EQ(corpo_con_etag({200, "{}", "\"e\""}).valore(), "\"e\"");
    EXPECT_EQ(corpo_con_etag({200, "{}", std::nullopt}).errore(), (ErroreServer{200, "etag", std::nullopt}));
}

// Each test signs in a user of its own.
class Sync : public prova::ProvaSync {
protected:
    // One keychain object is shared by the fixture: cliente() gives it both to the Account and to
    // the sign-in helper, so the two work on the same store.
    void SetUp() override {
        prova::segreti_privati();
        portachiavi_ = std::make_shared<PortachiaviSistema>();
    }
    // A client of `base` signed in as a new user of its own.
    std::shared_ptr<ClienteServer> cliente(const std::string& base, const std::string& utente) {
        auto account = std::make_shared<Account>(pari().issuer(), "tessivar", portachiavi_,
                                                 [](const std::string&) { return EsitoServizio(); }, rt_);
        accedi(*account, *portachiavi_, utente);
        // The added slashes make tests that send through this client also check that a base with
        // trailing slashes works.
        auto c = client_server_sync(base + "//", account, rt_.fili());
        // With a step of 20 ms the pauses after failed attempts are 20, 40, 60 and 80 ms instead
        // of the default 150 to 600.
        c->imposta_passo_pausa(std::chrono::milliseconds(20));
        return c;
    }
    // Sends without interaction, so a 401 asking for a recent login comes back as the answer. The
    // coroutine takes the client and request by reference; `r` is a parameter of this function and
    // stays alive until esegui returns the result.
    EsitoRichiesta<RispostaServer> invia(ClienteServer& c, RichiestaServer r, bool dispositivo = true) {
        return esegui([&] { return richiesta_autorizzata(c, r, dispositivo, false); });
    }

    std::shared_ptr<Portachiavi> portachiavi_;
};

// Walks one account through the vault's life in order: no device, device registered, no vault yet,
// vault created, creation repeated, creation refused, vault read. Each step relies on the server
// state left by the ones before it.
TEST_F(Sync, CassaforteSulServer) {
    auto c = cliente(pari().base(), nuovo_utente("anna"));
    // Without a device id nothing is sent.
    auto senza = esegui([&] { return leggi_cassaforte_server(*c); });
    ASSERT_FALSE(senza);
    EXPECT_EQ(std::get<ErroreAccount>(senza.errore()).tipo, ErroreAccount::Tipo::ServeLogin);

    // Registration goes out without the device header, since there is no id to send yet, and is
    // marked as not repeatable.
    auto registrato = invia(*c, {M::Post, "/v1/dispositivi", R"({"nome":"pc","piattaforma":"linux"})", {}, false}, false);
    ASSERT_TRUE(registrato);
    const auto& r = registrato.valore();
    ASSERT_EQ(r.stato, 201) << r.corpo;
    // From here on, requests that carry the device header can be sent.
    c->imposta_dispositivo(nlohmann::json::parse(r.corpo).at("id").get<std::string>());

    auto nessuna = esegui([&] { return leggi_cassaforte_server(*c); });
    // Two layers are checked: the request succeeded, and the optional inside it is empty. The
    // server's "no vault" is thus a value here and not an error.
    ASSERT_TRUE(nessuna);
    EXPECT_FALSE(nessuna.valore());
    // Without a vault the snapshot is the empty one.
    auto vuota = invia(*c, {M::Get, "/v1/fotografia", std::nullopt, {}});
    ASSERT_TRUE(vuota);
    EXPECT_EQ(vuota.valore().stato, 200);
    // Compared as parsed JSON, so key order and spacing in the server's text do not matter.
    EXPECT_EQ(nlohmann::json::parse(vuota.valore().corpo), nlohmann::json::parse(R"({"indice":null,"record":[]})"));

    const std::string buste =
        R"({"formato":1,"kdf":{"m_kib":65536,"t":3,"p":1},"sale":"AAAAAAAAAAAAAAAAAAAAAA==","da_password":{"nonce":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","testo":"AAAA"},"da_recupero":{"nonce":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","testo":"AAAA"}})";
    auto creata = esegui([&] { return crea_cassaforte_server(*c, buste); });
    ASSERT_TRUE(creata && std::holds_alternative<std::string>(*creata));
    // The same envelopes again (an answer lost on the way) give the same etag; other envelopes find it taken.
    auto di_nuovo = esegui([&] { return crea_cassaforte_server(*c, buste); });
    ASSERT_TRUE(di_nuovo && std::holds_alternative<std::string>(*di_nuovo));
    EXPECT_EQ(std::get<std::string>(*di_nuovo), std::get<std::string>(*creata));
    std::string altre = buste;
    // Swaps the first character of the salt for another base64 letter. The nine characters
    // replaced are `"sale":"A`, so the length and the JSON stay valid and the content alone
    // differs.
    altre.replace(altre.find("\"sale\":\"A"), 9, "\"sale\":\"B");
    auto seconda = esegui([&] { return crea_cassaforte_server(*c, altre); });
    // The refusal arrives as a successful result holding GiaCreata, so checking only that the call
    // succeeded would not tell it from a creation.
    EXPECT_TRUE(seconda && std::holds_alternative<GiaCreata>(*seconda));

    auto letta = esegui([&] { return leggi_cassaforte_server(*c); });
    ASSERT_TRUE(letta);
    const auto& cassaforte = letta.valore();
    ASSERT_TRUE(cassaforte);
    // Reading must give the etag that creation returned, which also shows that the refused second
    // write left the stored vault alone.
    EXPECT_EQ(cassaforte->etag, std::get<std::string>(*creata));
    EXPECT_EQ(nlohmann::json::parse(cassaforte->corpo), nlohmann::json::parse(buste));
}

TEST_F(Sync, TentativiEPause) {
    auto c = cliente(pari().base(), nuovo_utente("bruno"));
    // Apart from providing a signed-in account, this client is not used in the test; the requests
    // go through the clients built below on the same account.
    c->imposta_dispositivo("d");
    // Nothing listens on this port: four attempts, each followed by its pause (150, 300, 450 and 600 ms, the
    // last one before Rete as well).
    const auto porta = prove::porta_libera();
    // Built directly and not through cliente(), so it keeps the default pause step of 150 ms that
    // the timing below counts on.
    auto chiuso = client_server_sync("http://127.0.0.1:" + std::to_string(porta), c->account_condiviso(), rt_.fili());
    chiuso->imposta_dispositivo("d");
    const auto inizio = std::chrono::steady_clock::now();
    auto esito = invia(*chiuso, {M::Get, "/v1/cassaforte", std::nullopt, {}});
    // The pauses add up to 1500 ms. Only a lower bound is checked, because a slow machine may take
    // longer.
    EXPECT_GE(std::chrono::steady_clock::now() - inizio, std::chrono::milliseconds(150 + 300 + 450 + 600));
    ASSERT_FALSE(esito);
    EXPECT_TRUE(std::holds_alternative<ErroreRete>(esito.errore()));

    // Two dropped connections, then an answer: the caller sees only the answer.
    prove::ServerFinto finto({"", "", risposta_http(500, R"({"errore":"x"})")});
    auto cf = client_server_sync(finto.base(), c->account_condiviso(), rt_.fili());
    cf->imposta_dispositivo("d");
    // The two failed attempts cost 10 and 20 ms of pause.
    cf->imposta_passo_pausa(std::chrono::milliseconds(10));
    auto dopo = invia(*cf, {M::Get, "/v1/fotografia", std::nullopt, {}});
    ASSERT_TRUE(dopo);
    // A 500 is still an answer: it ends the attempts and reaches the caller as a value, to be read
    // with errore_dal_server.
    EXPECT_EQ(dopo.valore().stato, 500);
    EXPECT_EQ(errore_dal_server(dopo.valore()).codice, "x");
    EXPECT_EQ(finto.richieste().size(), 3u);

    // A request that must not arrive twice is not sent again once it may have arrived.
    prove::ServerFinto unico({"", risposta_http(201, "{}")});
    auto cu = client_server_sync(unico.base(), c->account_condiviso(), rt_.fili());
    // The last field is `ripetibile`, false here. The script holds a 201 after the dropped
    // connection, so a second attempt would succeed and the check for an error below would fail.
    RichiestaServer registra{M::Post, "/v1/dispositivi", "{}", {}, false};
    auto perso = invia(*cu, registra, false);
    ASSERT_FALSE(perso);
    EXPECT_TRUE(std::holds_alternative<ErroreRete>(perso.errore()));
    // The server saw the request once even though its answer was lost.
    EXPECT_EQ(unico.richieste().size(), 1u);
}

// Covers the limits on what an answer may hold: a body exactly at the cap, one a byte over it, and
// bytes that are not valid text in the etag and in the body.
TEST_F(Sync, RisposteStrane) {
    auto c = cliente(pari().base(), nuovo_utente("carla"));
    // Exactly 41,943,040 bytes, the largest body accepted; the second scripted answer adds one
    // more.
    const std::string grande(massimo_risposta_sync, 'x');
    prove::ServerFinto finto({
        risposta_http(200, grande, "ETag: \"e\x80\"\r\n"),
        risposta_http(200, grande + "y"),
        risposta_http(200, "a\xFF" "b", "etag: \"v1\"\r\n"),
    });
    auto cf = client_server_sync(finto.base(), c->account_condiviso(), rt_.fili());
    cf->imposta_dispositivo("d");
    auto intero = invia(*cf, {M::Get, "/v1/fotografia", std::nullopt, {}});
    ASSERT_TRUE(intero);
    EXPECT_EQ(intero.valore().corpo.size(), massimo_risposta_sync);
    // The unusable etag is dropped without failing the request, so the lack of it shows up only
    // when corpo_con_etag asks for it.
    EXPECT_FALSE(intero.valore().etag);
    EXPECT_EQ(corpo_con_etag(std::move(intero).valore()).errore().codice, "etag");

    auto troppo = invia(*cf, {M::Get, "/v1/fotografia", std::nullopt, {}});
    ASSERT_FALSE(troppo);
    // Past the cap the caller gets a network error and no part of the body.
    EXPECT_TRUE(std::holds_alternative<ErroreRete>(troppo.errore()));

    auto strano = invia(*cf, {M::Post, "/v1/sincronizza", "{\"a\":1}", {}});
    ASSERT_TRUE(strano);
    EXPECT_EQ(strano.valore().corpo, "a\xEF\xBF\xBD" "b");
    // The header name is matched in lower case too, and the quotes remain part of the value.
    EXPECT_EQ(strano.valore().etag, "\"v1\"");

    const auto richieste = finto.richieste();
    // Three calls gave three requests, so the oversized answer was not followed by another
    // attempt.
    ASSERT_EQ(richieste.size(), 3u);
    // The first request is a GET with no body and so declares no content type; the third is a POST
    // with one.
    EXPECT_EQ(richieste[0].find("Content-Type"), std::string::npos);
    EXPECT_NE(richieste[0].find("X-Dispositivo: d\r\n"), std::string::npos);
    // An access token in JWT form starts with "ey", the base64url of the opening `{"` of its
    // header.
    EXPECT_NE(richieste[0].find("Authorization: Bearer ey"), std::string::npos);
    EXPECT_NE(richieste[2].find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(richieste[2].find("Connection: close\r\n"), std::string::npos);
    // The body follows the blank line unchanged and ends the request.
    EXPECT_TRUE(richieste[2].ends_with("\r\n\r\n{\"a\":1}"));
}

// The answers are used up in order: two by the first call, two by the second, one each by the last
// two. A resend too many or too few would shift the later calls onto the wrong answers.
TEST_F(Sync, Risposte401) {
    auto c = cliente(pari().base(), nuovo_utente("dario"));
    const auto login_recente = risposta_http(401, R"({"errore":"login_recente"})");
    prove::ServerFinto finto({
        risposta_http(401, ""), risposta_http(200, "uno"),             // refreshed and sent once more
        risposta_http(401, "{}"), risposta_http(401, "{}"),            // the second 401 is the answer
        login_recente,                                                 // not interactive: the answer
        risposta_http(404, R"({"errore":"altro"})"),                   // any 404 but the vault's is an error
    });
    auto cf = client_server_sync(finto.base(), c->account_condiviso(), rt_.fili());
    cf->imposta_dispositivo("d");
    RichiestaServer get{M::Get, "/v1/dispositivi", std::nullopt, {}};
    auto uno = invia(*cf, get);
    ASSERT_TRUE(uno);
    EXPECT_EQ(uno.valore().corpo, "uno");
    auto due = invia(*cf, get);
    ASSERT_TRUE(due);
    // The refresh and resend happen once; the caller is given the second 401 as a value.
    EXPECT_EQ(due.valore().stato, 401);
    auto tre = invia(*cf, get);
    ASSERT_TRUE(tre);
    // Had this call been resent, it would have taken the 404 meant for the next one.
    EXPECT_EQ(errore_dal_server(tre.valore()).codice, "login_recente");
    // This read is interactive, but a 404 does not lead to a sign-in. Its code is not
    // "cassaforte", so it must surface as an error and not as an absent vault.
    auto quattro = esegui([&] { return leggi_cassaforte_server(*cf); });
    ASSERT_FALSE(quattro);
    EXPECT_EQ(std::get<ErroreServer>(quattro.errore()), (ErroreServer{404, "altro", std::nullopt}));
    const auto richieste = finto.richieste();
    ASSERT_EQ(richieste.size(), 6u);
    // Cuts out the whole Authorization line up to its line end. A request without that header
    // makes substr throw, so its absence cannot pass unnoticed.
    const auto token = [](const std::string& r) {
        const auto p = r.find("Authorization: ");
        return r.substr(p, r.find("\r\n", p) - p);
    };
    EXPECT_NE(token(richieste[0]), token(richieste[1]));  // a forced refresh gave a new access token
}

// Documents nested far too deep, inside each size cap (400,000 levels from the provider, a million from the sync
// server), on each path that reads their JSON: each is refused as unreadable within a bound of time.
TEST_F(Sync, RisposteProfonde) {
    using T = ErroreAccount::Tipo;
    // annidato(3) gives "[[[]]]", so n levels take 2n bytes: the million levels are about 2 MB,
    // far below the 40 MiB cap. It is therefore the depth that gets these documents refused, not
    // their size.
    const auto annidato = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    const std::string profondo = annidato(400'000);
    prove::ServerFinto finto({
        risposta_http(200, profondo),                                             // discovery
        risposta_http(200, R"({"access_token":"a","x":)" + profondo + "}"),       // the token answer
        risposta_http(400, R"({"error":"invalid_grant","x":)" + profondo + "}"),  // the token error
        risposta_http(500, R"({"errore":"x","y":)" + annidato(1'000'000) + "}"),  // a sync error body
    });
    ClienteHttp http(rt_.fili());
    // The clock runs over all four documents and the sign-in between them.
    const auto inizio = std::chrono::steady_clock::now();
    const std::string emittente = finto.base() + "/";
    auto scoperta = esegui([&] { return scopri_configurazione(http, emittente); });
    ASSERT_FALSE(scoperta);
    EXPECT_EQ(scoperta.errore().testo, "discovery illeggibile");
    // The two texts follow the order of the scripted answers. An unreadable 200 has its own
    // message; an unreadable 400 falls back to the bare status, because "invalid_grant" cannot be
    // taken from a document that was refused.
    for (const char* atteso : {"risposta token illeggibile", "400"}) {
        auto token = esegui([&] { return richiedi_token(http, finto.base() + "/token", codifica_modulo_segreto({{"a", "b"}})); });
        ASSERT_FALSE(token);
        EXPECT_EQ(token.errore().tipo, T::Login);
        EXPECT_EQ(token.errore().testo, atteso);
    }
    // The sync request needs a real access token, so a user signs in with the real provider while
    // the request itself goes to the scripted server.
    auto c = cliente(pari().base(), nuovo_utente("elio"));
    auto cf = client_server_sync(finto.base(), c->account_condiviso(), rt_.fili());
    cf->imposta_dispositivo("d");
    auto errore = invia(*cf, {M::Get, "/v1/fotografia", std::nullopt, {}});
    ASSERT_TRUE(errore);
    // "errore" comes before the deep part, yet no code is reported: a refused document yields
    // nothing, not the fields read so far.
    EXPECT_EQ(errore_dal_server(errore.valore()), (ErroreServer{500, std::nullopt, std::nullopt}));
    EXPECT_LT(std::chrono::steady_clock::now() - inizio, std::chrono::seconds(60));
}

// Eight sync requests held by a server that accepts and says nothing do not hold the blocking pool (four threads
// here): a job on it and a request to the real sync server both complete while the eight wait.
TEST_F(Sync, AtteseLungheFuoriDalPool) {
    using namespace std::chrono_literals;
    auto c = cliente(pari().base(), nuovo_utente("fabio"));
    c->imposta_dispositivo("d");
    // Held by pointer so that the server can be destroyed midway, which is what releases the
    // waiting requests.
    auto muto = std::make_unique<prove::ServerFinto>(std::vector<std::string>{}, std::string(prove::ServerFinto::tace));
    auto cm = client_server_sync(muto->base(), c->account_condiviso(), rt_.fili());
    cm->imposta_dispositivo("d");
    cm->imposta_passo_pausa(10ms);
    // The eight coroutines hold this request and `cm` by reference, so both must outlive them.
    const RichiestaServer ferma{M::Get, "/v1/fotografia", std::nullopt, {}};
    std::vector<std::future<EsitoRichiesta<RispostaServer>>> fermi;
    // Spawned with futures and not run through invia(), which would wait for the first one and not
    // reach the second.
    for (int i = 0; i < 8; ++i)
        fermi.push_back(asio::co_spawn(rt_.executor(), richiesta_autorizzata(*cm, ferma, true, false), asio::use_future));
    // The checks below mean something only once all eight requests have reached the server, so
    // this polls for them for up to 60 seconds.
    const auto scadenza = std::chrono::steady_clock::now() + 60s;
    while (muto->richieste().size() < 8 && std::chrono::steady_clock::now() < scadenza) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(muto->richieste().size(), 8u);

    auto lavoro = asio::co_spawn(rt_.executor(), runtime::in_bloccante(rt_.pool_bloccante(), [] { return 1; }), asio::use_future);
    // Waiting with a limit before get() turns a blocked pool into a failed assertion instead of a
    // hang.
    ASSERT_EQ(lavoro.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(lavoro.get(), 1);
    const RichiestaServer vera{M::Get, "/v1/cassaforte", std::nullopt, {}};
    auto risposta = asio::co_spawn(rt_.executor(), richiesta_autorizzata(*c, vera, true, false), asio::use_future);
    ASSERT_EQ(risposta.wait_for(60s), std::future_status::ready);
    // Any HTTP answer will do here, whatever its status: the device id "d" was not registered in
    // this test, and the point is that the request completes.
    EXPECT_TRUE(risposta.get().ha_valore());
    // A zero wait that times out shows the eight are still pending, so the job and the real
    // request did finish alongside them.
    for (auto& f : fermi) EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);

    muto.reset();  // the held connections close: the eight end (their retries find no server)
    // Each held request must now end with an error and not stay stuck; the 10 ms step keeps the
    // pauses of its attempts to 100 ms at most.
    for (auto& f : fermi) {
        ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
        EXPECT_FALSE(f.get().ha_valore());
    }
}

}  // namespace
}  // namespace tessivar::nucleo
