// The HTTP client against a scripted peer on loopback: what a hostile or broken server sends (silence before or
// after the head, an oversized body or head, nothing listening) ends each transfer with its outcome within its
// limits; a stop request ends a silent transfer at once; the bearer token reaches the peer.
#include "motori/rete/http.hpp"
#include "motori/rete/json.hpp"
#include "prove/processo.hpp"
#include "prove/server_finto.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

namespace tessivar::rete {
namespace {

using namespace std::chrono_literals;
using prove::risposta_http;
using prove::ServerFinto;
using Orologio = std::chrono::steady_clock;

constexpr auto limite_prova = 20s;  // far beyond every limit below, even on a loaded machine

std::string muto(std::string prima = {}) { return prima + std::string(ServerFinto::tace); }

TEST(Http, UnServerOstileFinisceEntroILimiti) {
    const std::string testa_enorme = "HTTP/1.1 200 OK\r\n" + [] {
        // Each line is 14 + 100 + 2 = 116 bytes, so the loop stops after 565 of them at 65540,
        // just over the cap of 65536.
        std::string righe;
        while (righe.size() <= massimo_intestazioni) righe += "X-Riempitivo: " + std::string(100, 'a') + "\r\n";
        return righe;
    }() + "Content-Length: 0\r\n\r\n";
    struct Caso {
        const char* nome;
        std::string risposta;
        Limiti limiti;
        Esito esito;
        long stato;
    };
    // A body cap of 16 bytes, and 300 ms each for the head and for later silence. The total time
    // is 0, so libcurl's own overall timeout plays no part in the cases that use these limits.
    const Limiti brevi{16, 5'000ms, 0ms, 300ms, 300ms};
    // The status shows how far each transfer came. An announced length of 17 is refused while the
    // head is still arriving, hence 0; without a length the head completes first and ricevi_corpo
    // stops the body, hence 200. Sixteen bytes just fit. A head cut off before its blank line must
    // come out as Interrotto even where libcurl reports success.
    const Caso casi[] = {
        {"silenzio prima della testa", muto(), brevi, Esito::Scaduto, 0},
        {"silenzio dopo la testa", muto("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab"), brevi, Esito::Interrotto, 200},
        {"silenzio oltre il tempo totale", muto(), {16, 5'000ms, 300ms, 0ms, 0ms}, Esito::Scaduto, 0},
        {"corpo annunciato oltre il limite", risposta_http(200, std::string(17, 'x')), brevi, Esito::TroppoGrande, 0},
        {"corpo senza lunghezza oltre il limite", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(17, 'x'),
         brevi, Esito::TroppoGrande, 200},
        {"corpo al limite", risposta_http(200, std::string(16, 'x')), brevi, Esito::Risposta, 200},
        {"testa enorme", testa_enorme, brevi, Esito::TroppoGrande, 0},
        {"connessione chiusa senza risposta", "", brevi, Esito::Interrotto, 0},
        {"testa troncata", "HTTP/1.1 200 OK\r\nContent-Le", brevi, Esito::Interrotto, 0},
        {"corpo troncato", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab", brevi, Esito::Interrotto, 200},
    };
    for (const auto& c : casi) {
        ServerFinto finto({c.risposta});
        Richiesta r;
        r.url = finto.base() + "/x";
        r.limiti = c.limiti;
        const auto inizio = Orologio::now();
        const auto risposta = esegui(r);
        EXPECT_LT(Orologio::now() - inizio, limite_prova) << c.nome;
        EXPECT_EQ(risposta.esito, c.esito) << c.nome;
        EXPECT_EQ(risposta.stato, c.stato) << c.nome;
        // Matters where bytes had already been collected, such as the `ab` of a cut-off body:
        // esegui has to wipe them.
        if (c.esito != Esito::Risposta) {
            EXPECT_TRUE(risposta.corpo.empty()) << c.nome;
        }
    }
}

TEST(Http, NessunoInAscolto) {
    Richiesta r;
    r.url = "http://127.0.0.1:" + std::to_string(prove::porta_libera()) + "/";
    EXPECT_EQ(esegui(r).esito, Esito::NonInviato);
    // Fails without any connection, because ftp is not among the protocols a request allows by
    // default.
    r.url = "ftp://127.0.0.1/";
    EXPECT_EQ(esegui(r).esito, Esito::NonInviato);
}

TEST(Http, RichiestaERisposta) {
    // Two blanks before the value and one after it: the lookup of `etag` below expects them gone,
    // the quotes kept and the name in lower case.
    ServerFinto finto({risposta_http(201, "{\"a\":1}", "ETag:  \"e1\" \r\n")});
    Richiesta r;
    // With a body libcurl would send POST, so this goes through the branch of imposta that names
    // the method.
    r.metodo = "PUT";
    r.url = finto.base() + "/v1/x";
    r.bearer = std::make_shared<const Segreto>(Segreto::da_testo(std::string("tok.en")));
    r.intestazioni = {"Content-Type: application/json"};
    // A named string, because `r.corpo` is only a view and its bytes must stay valid until esegui
    // returns.
    const std::string corpo = "{\"b\":2}";
    r.corpo = corpo;
    const auto risposta = esegui(r);
    ASSERT_EQ(risposta.esito, Esito::Risposta);
    EXPECT_EQ(risposta.stato, 201);
    EXPECT_EQ(risposta.corpo, "{\"a\":1}");
    EXPECT_EQ(risposta.intestazione("etag"), "\"e1\"");
    const auto richieste = finto.richieste();
    ASSERT_EQ(richieste.size(), 1u);
    EXPECT_TRUE(richieste[0].starts_with("PUT /v1/x HTTP/1.1\r\n"));
    EXPECT_NE(richieste[0].find("\r\nAuthorization: Bearer tok.en\r\n"), std::string::npos);
    EXPECT_NE(richieste[0].find("\r\nUser-Agent: Tessivar-desktop/"), std::string::npos);
    EXPECT_TRUE(richieste[0].ends_with("\r\n\r\n{\"b\":2}"));
}

// A silent transfer with no limits of its own ends at once when its stop is requested, and so does one whose
// `continua` turns false; both run on threads of their own, never on a pool.
TEST(Http, LoStopFinisceSubitoUnTrasferimentoMuto) {
    ServerFinto finto({}, muto());
    runtime::FiliPropri fili;
    boost::asio::io_context io;
    auto r = std::make_shared<Richiesta>();
    r->url = finto.base() + "/eventi";
    // Only the body cap and the connection limit are left, so once connected no time limit can end
    // these silent transfers in place of the stop.
    r->limiti = {16, 5'000ms, 0ms, 0ms, 0ms};
    // Written here while the transfer's thread reads it, hence atomic.
    std::atomic<bool> continua = true;
    // Copied after the URL and limits are set, so the two requests differ only in `continua`.
    auto rc = std::make_shared<Richiesta>(*r);
    rc->continua = [&continua] { return continua.load(); };
    auto primo = boost::asio::co_spawn(io, invia(fili, r), boost::asio::use_future);
    auto secondo = boost::asio::co_spawn(io, invia(fili, rc), boost::asio::use_future);
    std::thread esegui_io([&io] {
        // Keeps run_for from returning while no handler is pending; its time bound still lets the
        // thread end if a transfer hangs.
        auto lavoro = boost::asio::make_work_guard(io);
        io.run_for(limite_prova);
    });
    // Both requests reached the peer: the transfers are under way and silent.
    const auto scadenza = Orologio::now() + limite_prova;
    while (finto.richieste().size() < 2 && Orologio::now() < scadenza) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(finto.richieste().size(), 2u);
    EXPECT_EQ(fili.vivi(), 2u);
    continua = false;
    // The change of the flag does not wake the transfer, which notices it at its next control
    // step, within about 250 ms.
    ASSERT_EQ(secondo.wait_for(limite_prova), std::future_status::ready);
    EXPECT_EQ(secondo.get().esito, Esito::Fermato);
    // The first request has no `continua`, so it must still be running; this shows that ending one
    // transfer leaves the other alone.
    EXPECT_EQ(primo.wait_for(0s), std::future_status::timeout);
    fili.ferma();
    ASSERT_EQ(primo.wait_for(limite_prova), std::future_status::ready);
    EXPECT_EQ(primo.get().esito, Esito::Fermato);
    // Without this the work guard would hold the thread, and the join, until the 20 s of run_for
    // are over.
    io.stop();
    esegui_io.join();
}

TEST(Json, AnnidamentoLimitato) {
    const std::string profondo = std::string(1'000'000, '[') + std::string(1'000'000, ']');
    struct Caso {
        std::string testo;
        bool letto;
    };
    // The bound is inclusive: 64 levels are read and 65 are refused. The million-deep texts must
    // be turned away by the scan, before a value of that depth exists. The last text is shallow
    // but malformed, so there the parser gives the discarded value.
    const Caso casi[] = {
        {profondo, false},
        {std::string(1'000'000, '{'), false},
        {std::string(annidamento_massimo, '[') + std::string(annidamento_massimo, ']'), true},
        {std::string(annidamento_massimo + 1, '[') + std::string(annidamento_massimo + 1, ']'), false},
        {"[\"" + std::string(1000, '[') + "\"]", true},  // brackets inside a string do not nest
        {"{\"a\":[1,{\"b\":null}]}", true},
        {"{\"a\":", false},
    };
    for (const auto& c : casi) {
        const auto inizio = Orologio::now();
        auto valore = leggi_json_limitato(c.testo);
        EXPECT_EQ(!valore.is_discarded(), c.letto) << c.testo.substr(0, 40);
        // Also runs on discarded values, which are neither text nor structure, so the walk ends at
        // once.
        cancella_json(valore);
        EXPECT_LT(Orologio::now() - inizio, limite_prova);
    }
}

TEST(Json, CancellaOgniTesto) {
    auto valore = leggi_json_limitato(R"({"a":"segreto","b":[["x",{"c":"y"}],1]})");
    // The wipe changes strings in place and replaces no node, so this pointer to the innermost
    // text stays valid and shows that the walk reached it through two arrays and an object.
    std::string* dentro = &valore["b"][0][1]["c"].get_ref<std::string&>();
    cancella_json(valore);
    // Keys, the number and the shape remain; only the string values become empty.
    EXPECT_EQ(valore.dump(), R"({"a":"","b":[["",{"c":""}],1]})");
    EXPECT_TRUE(dentro->empty());
}

}  // namespace
}  // namespace tessivar::rete
