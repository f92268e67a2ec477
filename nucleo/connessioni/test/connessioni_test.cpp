/*
 * Checks, without a network, the logic around an SSH connection: reading a host text, ordering the
 * hosts to try, turning SSH errors into JSON for the page, and building a connection plan from
 * saved records. Tables of inputs and expected results drive much of it. Archivio plays the part
 * of the saved records: its finder goes to the plan and authentication functions, which look up
 * profiles and keys through it by kind and id. The tests share no state, so their order does not
 * matter.
 */
#include "nucleo/connessioni/connessioni.hpp"

#include <gtest/gtest.h>

namespace tessivar::nucleo {
namespace {

using nlohmann::json;
using T = ssh::ErroreSsh::Tipo;

// A port is split off only when the text after the colon is a number that fits 16 bits; otherwise
// the whole text stays the host and the default passed in, 22, applies. So "srv:70000" and
// "srv:-1" stay whole, while "srv:+22" loses its suffix and "srv:0" gives port 0. A bare IPv6
// address is kept as it is and needs brackets to carry a port.
TEST(Connessioni, LetturaDelTestoDiUnHost) {
    const std::pair<const char*, HostCandidato> casi[] = {
        {"srv:2222", {"srv", 2222}},     {"fe80::1", {"fe80::1", 22}},   {"[fe80::1]:2200", {"fe80::1", 2200}},
        {"[fe80::1]", {"fe80::1", 22}},  {"srv:", {"srv:", 22}},         {"srv:x", {"srv:x", 22}},
        {"srv:70000", {"srv:70000", 22}}, {"srv:+22", {"srv", 22}},      {"srv:0022", {"srv", 22}},
        {"srv:0", {"srv", 0}},           {"", {"", 22}},                 {"srv:-1", {"srv:-1", 22}},
        {"[x]:y", {"[x]:y", 22}},        {"srv", {"srv", 22}},
    };
    for (const auto& [testo, atteso] : casi) EXPECT_EQ(leggi_host(testo, 22), atteso) << testo;
}

// The saved host comes first, then the last one that worked, then the fallbacks; `mainHostFirst`
// false swaps the first two. In the first row the blank and the 5 are dropped and b moves up, yet
// the second a stays: repeats are removed for the last good host, not in general. Row three loses
// both of its b fallbacks that way, and in row four a last good host equal to the main one is not
// listed twice.
TEST(Connessioni, OrdineDegliHostCandidati) {
    auto host = [](std::vector<HostCandidato> v) {
        std::vector<std::string> t;
        for (auto& h : v) t.push_back(h.host + ":" + std::to_string(h.porta));
        return t;
    };
    using L = std::vector<std::string>;
    const std::pair<json, L> casi[] = {
        {{{"host", "m"}, {"fallbackHosts", {"a", " ", 5, "b", "a"}}, {"lastGoodHost", "b"}}, L{"m:22", "b:22", "a:22", "a:22"}},
        {{{"host", "m"}, {"fallbackHosts", {"a", " ", 5, "b", "a"}}, {"lastGoodHost", "b"}, {"mainHostFirst", false}},
         L{"b:22", "m:22", "a:22", "a:22"}},
        {{{"host", "m"}, {"fallbackHosts", {"a", "b", "b"}}, {"lastGoodHost", "b"}}, L{"m:22", "b:22", "a:22"}},
        {{{"host", "m"}, {"fallbackHosts", {"a"}}, {"lastGoodHost", "m"}, {"mainHostFirst", false}}, L{"m:22", "a:22"}},
        {{{"host", "m"}, {"fallbackHosts", {" a"}}}, L{"m:22", " a:22"}},
        {json::object(), L{":22"}},
        {json(nullptr), L{":22"}},
        {{{"host", "m"}, {"port", 2200}, {"fallbackHosts", {"x:1"}}}, L{"m:2200", "x:1"}},
    };
    for (const auto& [dati, atteso] : casi) EXPECT_EQ(host(elenco_host(dati)), atteso) << dati.dump();
    // A port that is not an integer from 1 to 65535 falls back to 22 without an error. That is
    // stricter than leggi_host, which lets 0 through.
    for (const json& porta : {json(0), json(65536), json(-1), json(22.5), json("2200")})
        EXPECT_EQ(porta_profilo({{"port", porta}}), 22) << porta.dump();
}

// The page tells the errors apart by "codice". "salto" is present only when the flag is true,
// while "noti" is there even as an empty array.
TEST(Connessioni, ErroriSshPerLaPagina) {
    auto e = errore_per_ui(ssh::ErroreSsh::host_sconosciuto("h:22", "SHA256:x", "ssh-rsa", {}, false));
    EXPECT_EQ(to_json_valore(e),
              json({{"codice", "host_sconosciuto"}, {"host", "h:22"}, {"impronta", "SHA256:x"}, {"noti", json::array()},
                    {"tipo", "ssh-rsa"}}));
    e = errore_per_ui(ssh::ErroreSsh::chiave_cambiata("h:22", "SHA256:y", true));
    EXPECT_EQ(to_json_valore(e),
              json({{"codice", "chiave_cambiata"}, {"host", "h:22"}, {"impronta", "SHA256:y"}, {"salto", true}}));
    EXPECT_EQ(to_json_valore(errore_per_ui(ssh::ErroreSsh::annullato())), json({{"codice", "annullato"}}));
    // The detail is the error's full text, so the short argument comes back wrapped: "u@h" becomes
    // "accesso negato (u@h)". The plain connection error passes its text unchanged.
    const std::pair<ssh::ErroreSsh, json> casi[] = {
        {ssh::ErroreSsh::connessione("h:22 non risponde"), {{"codice", "connessione"}, {"dettaglio", "h:22 non risponde"}}},
        {ssh::ErroreSsh::accesso_negato("u@h"), {{"codice", "accesso_negato"}, {"dettaglio", "accesso negato (u@h)"}}},
        {ssh::ErroreSsh::inoltro(8080, "x"), {{"codice", "inoltro"}, {"dettaglio", "tunnel 127.0.0.1:8080: x"}}},
        {ssh::ErroreSsh::agent("y"), {{"codice", "agent"}, {"dettaglio", "agent SSH: y"}}},
        {ssh::ErroreSsh::chiave("z"), {{"codice", "chiave"}, {"dettaglio", "chiave privata: z"}}},
    };
    for (const auto& [errore, atteso] : casi) EXPECT_EQ(to_json_valore(errore_per_ui(errore)), atteso);
}

struct Archivio {
    std::vector<std::tuple<std::string, std::string, json>> record;
    // The finder captures `this` and returns pointers into `record`, so the Archivio must outlive
    // it and `record` must not change while a result is in use. The first match wins, and no match
    // gives nullptr.
    TrovaDati trova() const {
        return [this](std::string_view tipo, std::string_view id) -> const json* {
            for (const auto& [t, i, d] : record)
                if (t == tipo && i == id) return &d;
            return nullptr;
        };
    }
};

// std::get throws if the plan chose another kind of authentication, so a wrong choice fails the
// test here.
std::string password_di(const ssh::Autenticazione& a) {
    return std::string(std::get<ssh::AutPassword>(a).password.testo());
}

// t is reached through j1, and j1 through j2, so the plan lists them the other way round: j2 in
// `salti`, then j1 as `ultimo_salto`, then the target.
TEST(Connessioni, PianoConCatenaEAutenticazioni) {
    Archivio a;
    a.record = {
        {"profile", "t", {{"host", "target"}, {"username", "u"}, {"authMethod", "password"}, {"password", "pt"},
                          {"jumpHostProfileId", "j1"}, {"name", "T"}}},
        {"profile", "j1", {{"host", "j1:99"}, {"port", 2201}, {"username", "u1"}, {"authMethod", "privateKey"},
                           {"sshKeyId", "k"}, {"passphrase", "f1"}, {"jumpHostProfileId", "j2"}}},
        {"profile", "j2", {{"host", "j2"}, {"username", "u2"}}},
        {"key", "k", {{"privateKeyPem", "PEM"}}},
    };
    Richiesta r{"t", 120, 40, {{"j2:22", "SHA256:j2"}, {"target:2222", "SHA256:t"}}, "typed"};
    // The candidate passed here decides the target's address: the record has no port, yet the plan
    // gets 2222. Accepted fingerprints are matched by "host:port", with 22 filled in for j2.
    auto esito = piano_connessione(a.trova(), r, {"target", 2222}, nullptr);
    ASSERT_TRUE(esito);
    auto& p = *esito;
    ASSERT_EQ(p.salti.size(), 1u);
    EXPECT_EQ(p.salti[0].host, "j2");
    EXPECT_EQ(p.salti[0].accettata, "SHA256:j2");
    EXPECT_TRUE(std::holds_alternative<ssh::AutAgent>(p.salti[0].autenticazione));
    ASSERT_TRUE(p.ultimo_salto);
    // A hop's host is taken as written, with its port from the record: "j1:99" is not split as
    // leggi_host would do.
    EXPECT_EQ(p.ultimo_salto->host, "j1:99");
    EXPECT_EQ(p.ultimo_salto->porta, 2201);
    EXPECT_EQ(p.ultimo_salto->nome_utente, "u1");
    auto& k = std::get<ssh::AutChiavePem>(p.ultimo_salto->autenticazione);
    EXPECT_EQ(k.pem.testo(), "PEM");
    EXPECT_EQ(k.passphrase->testo(), "f1");  // the typed secret never reaches a hop
    EXPECT_EQ(p.host, "target");
    EXPECT_EQ(p.porta, 2222);
    EXPECT_EQ(p.accettata, "SHA256:t");
    EXPECT_EQ(password_di(p.autenticazione), "typed");
    EXPECT_EQ(p.colonne, 120u);
    EXPECT_EQ(p.righe, 40u);
}

TEST(Connessioni, ErroriDelPiano) {
    struct Caso {
        const char* nome;
        std::vector<std::tuple<std::string, std::string, json>> record;
        std::optional<std::string> segreto;
        json atteso;
    };
    auto profilo = [](std::string id, std::string salto) {
        return std::tuple<std::string, std::string, json>{"profile", id, {{"host", id}, {"jumpHostProfileId", salto}}};
    };
    // In the "sixth hop" row, profile 6 is not in the archive, yet the answer is `salti_ciclo` and
    // not `salto_sparito`: the limit on hops is applied before the lookup. In "hop without
    // password" the typed secret is present but does not serve a hop, and the detail names the
    // profile that lacks the password.
    const Caso casi[] = {
        {"missing machine", {}, std::nullopt, {{"codice", "macchina_sparita"}}},
        {"self jump", {profilo("t", "t")}, std::nullopt, {{"codice", "salti_ciclo"}}},
        {"cycle", {profilo("t", "a"), profilo("a", "b"), profilo("b", "a")}, std::nullopt, {{"codice", "salti_ciclo"}}},
        {"missing hop", {profilo("t", "a")}, std::nullopt, {{"codice", "salto_sparito"}}},
        {"sixth hop", {profilo("t", "1"), profilo("1", "2"), profilo("2", "3"), profilo("3", "4"), profilo("4", "5"),
                       profilo("5", "6")},
         std::nullopt, {{"codice", "salti_ciclo"}}},
        {"hop without password",
         {profilo("t", "a"), {"profile", "a", {{"authMethod", "password"}, {"name", "A"}}}},
         "typed", {{"codice", "serve_password"}, {"dettaglio", "A"}}},
        {"no password, empty secret",
         {{"profile", "t", {{"authMethod", "password"}, {"name", "T"}}}}, "", {{"codice", "serve_password"}, {"dettaglio", "T"}}},
        {"no key", {{"profile", "t", {{"authMethod", "privateKey"}, {"sshKeyId", "x"}}}}, std::nullopt,
         {{"codice", "chiave_mancante"}, {"dettaglio", ""}}},
    };
    for (const auto& caso : casi) {
        Archivio a;
        a.record = caso.record;
        Richiesta r;
        r.macchina = "t";
        r.segreto = caso.segreto;
        auto esito = piano_connessione(a.trova(), r, {"t", 22}, nullptr);
        ASSERT_FALSE(esito) << caso.nome;
        EXPECT_EQ(to_json_valore(esito.errore()), caso.atteso) << caso.nome;
    }
    // Five hops is the longest chain accepted, one fewer than the refused row above.
    Archivio cinque;
    cinque.record = {profilo("t", "1"), profilo("1", "2"), profilo("2", "3"), profilo("3", "4"), profilo("4", "5"),
                     {"profile", "5", {{"host", "5"}}}};
    Richiesta r;
    r.macchina = "t";
    EXPECT_TRUE(piano_connessione(cinque.trova(), r, {"t", 22}, nullptr));
}

// When `sshKeyId` finds no key record, the PEM kept in the profile itself is used. A typed
// passphrase wins over the saved one.
TEST(Connessioni, ChiaveDaRecordOppureDallaMacchina) {
    Archivio a;
    a.record = {{"profile", "t", {{"authMethod", "privateKey"}, {"sshKeyId", "manca"}, {"privateKey", "PROPRIA"},
                                  {"passphrase", "salvata"}}}};
    auto aut = autenticazione_profilo(a.trova(), std::get<2>(a.record[0]), "digitata");
    auto& k = std::get<ssh::AutChiavePem>(*aut);
    EXPECT_EQ(k.pem.testo(), "PROPRIA");
    EXPECT_EQ(k.passphrase->testo(), "digitata");
    // An `authMethod` that is not a string is not an error: it falls back to the agent.
    EXPECT_TRUE(std::holds_alternative<ssh::AutAgent>(
        autenticazione_profilo(a.trova(), {{"authMethod", 3}}, std::nullopt).valore()));
}

}  // namespace
}  // namespace tessivar::nucleo
