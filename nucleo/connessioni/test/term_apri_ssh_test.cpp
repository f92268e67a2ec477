// term_apri_ssh through the headless driver: machines saved in a real archive (private Secret Service), real sshd
// instances on loopback, and the screen frames and events of the session's channel as the page receives them.
#include "nucleo/test/pagina_terminale.hpp"
#include "prove/agent.hpp"
#include "prove/sshd.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tessivar::nucleo {
namespace {

using nlohmann::json;
using prova::Schermo;
using prove::Sshd;

// Machines are saved with `macchina_salva` and opened with `term_apri_ssh`; `agent`: the driver's SSH_AUTH_SOCK.
class Pagina : public prova::PaginaTerminale {
public:
    // The variable is passed even when the test names no agent, so that the result does not hang
    // on the agent of whoever runs the tests. It is fixed for the life of the driver: another
    // agent needs another Pagina.
    explicit Pagina(const prove::CartellaTemporanea& casa, const std::string& agent = "")
        : PaginaTerminale(casa, {{"SSH_AUTH_SOCK", agent}}) {}
    // A refused save has no "ok" string, so get throws and the test ends here.
    std::string salva(const json& m) { return chiama("macchina_salva", {{"m", m}})["ok"].get<std::string>(); }
    json apri(json richiesta) { return apri_canale("term_apri_ssh", std::move(richiesta)); }
};

// `altro` is merged over the defaults, so it can replace or add a key but not remove one; a test
// that wants no password has to erase it afterwards.
json macchina(const Sshd& s, json altro = json::object()) {
    json m = {{"name", "prova"},       {"host", "127.0.0.1"},      {"port", s.porta()},
              {"username", Sshd::utente()}, {"authMethod", "password"}, {"password", Sshd::password()}};
    m.update(altro);
    return m;
}

// The "host:port" form used both as the key in "accettate" and as "host" in the errors about keys.
std::string hp(const Sshd& s) { return "127.0.0.1:" + std::to_string(s.porta()); }

TEST(TermApriSsh, DomandaSullaChiaveFissaPoiSessione) {
    prove::CartellaTemporanea casa;
    Sshd sshd;
    Pagina pagina(casa);
    const auto id = pagina.chiama("macchina_salva", {{"m", macchina(sshd)}})["ok"];
    ASSERT_TRUE(id.is_string());

    // Nothing is accepted yet, so the open stops with a question that carries the fingerprint for
    // the user to judge. No session exists at this point.
    auto r = pagina.apri({{"macchina", id}});
    ASSERT_TRUE(r.contains("err")) << r.dump();
    EXPECT_EQ(r["err"], json({{"codice", "host_sconosciuto"}, {"host", hp(sshd)}, {"impronta", sshd.impronta_host()},
                               {"noti", json::array()}, {"tipo", "ssh-ed25519"}}));

    // The answer to the question is a second, complete request that maps the host to the
    // fingerprint accepted. Success also pins the key, which the last open of this test relies on.
    r = pagina.apri({{"macchina", id}, {"accettate", {{hp(sshd), sshd.impronta_host()}}}, {"colonne", 100}, {"righe", 30}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    const auto sessione = r["ok"];
    const int canale = pagina.canale();
    // The shell computes $((40+2)), so "eco-42" comes from the output and not from the echo of the
    // typed line. stty prints rows first, hence "30 100" for 100 columns.
    pagina.chiama("term_scrivi", {{"id", sessione}, {"testo", "stty size; echo eco-$((40+2))\n"}});
    EXPECT_TRUE(pagina.attendi(canale, [](const Schermo& s) { return s.contiene("eco-42"); }));
    EXPECT_TRUE(pagina.attendi(canale, [](const Schermo& s) { return s.contiene("30 100"); }));
    pagina.chiama("term_ridimensiona", {{"id", sessione}, {"colonne", 90}, {"righe", 20}, {"larghezza", 8}, {"altezza", 16}});
    // Asked once, with no retry as in the Telnet test: the window change and the keys travel in
    // order on the same SSH channel.
    pagina.chiama("term_scrivi", {{"id", sessione}, {"testo", "stty size\n"}});
    EXPECT_TRUE(pagina.attendi(canale, [](const Schermo& s) { return s.contiene("20 90"); }));
    pagina.chiama("term_scrivi", {{"id", sessione}, {"testo", "exit 3\n"}});
    ASSERT_TRUE(pagina.attendi(canale, [](const Schermo& s) { return !s.fini.empty(); }));
    // A shell that exits reports its status, so the end event has "codice" 3 here.
    EXPECT_EQ(pagina.schermo(canale).fini.front(), json({{"codice", 3}, {"t", "fine"}}));
    // A window change on the ended channel fails with the SSH library's text.
    EXPECT_EQ(pagina.chiama("term_ridimensiona",
                            {{"id", sessione}, {"colonne", 70}, {"righe", 15}, {"larghezza", 8}, {"altezza", 16}})["err"],
              json({{"codice", "sessione"}, {"dettaglio", "Remote channel is closed"}}));

    // The key is pinned: nothing accepted, the open goes through.
    r = pagina.apri({{"macchina", id}});
    EXPECT_TRUE(r.contains("ok")) << r.dump();
    EXPECT_EQ(pagina.chiama("term_chiudi", {{"id", r["ok"]}})["ok"], nullptr);
}

TEST(TermApriSsh, ChiaveCambiataNonFissaNiente) {
    prove::CartellaTemporanea casa;
    Pagina pagina(casa);
    std::string id, prima;
    unsigned short porta;
    {
        // Lives only inside this block: its destructor must free the port before the next server
        // can take it with a different host key.
        Sshd vecchio;
        porta = vecchio.porta();
        prima = vecchio.impronta_host();
        id = pagina.salva(macchina(vecchio));
        auto r = pagina.apri({{"macchina", id}, {"accettate", {{hp(vecchio), prima}}}});
        ASSERT_TRUE(r.contains("ok")) << r.dump();
        pagina.chiama("term_chiudi", {{"id", r["ok"]}});
    }
    // Same address and port as before but a new host key, which is what a replaced or impersonated
    // server looks like.
    Sshd nuovo({.porta = porta});
    // Even with the new fingerprint accepted in the request, the pinned key wins and the open
    // fails. Acceptance answers a question about an unknown host; it cannot override a change.
    auto r = pagina.apri({{"macchina", id}, {"accettate", {{hp(nuovo), nuovo.impronta_host()}}}});
    EXPECT_EQ(r["err"], json({{"codice", "chiave_cambiata"}, {"host", hp(nuovo)}, {"impronta", nuovo.impronta_host()}}));
    // After host_dimentica the new key is a question again, not a change.
    EXPECT_EQ(pagina.chiama("host_dimentica", {{"host", "127.0.0.1"}, {"porta", porta}})["ok"], nullptr);
    // Sent without "accettate", so the question comes back in place of a session.
    r = pagina.apri({{"macchina", id}});
    EXPECT_EQ(r["err"]["codice"], "host_sconosciuto") << r.dump();
}

TEST(TermApriSsh, SaltiFallbackEAccessoNegato) {
    prove::CartellaTemporanea casa;
    Sshd salto, destinazione;
    Pagina pagina(casa);
    // Ports with no listener: a connection to them is refused at once, so the fallbacks are tried
    // without long waits.
    const auto morta1 = prove::porta_libera(), morta2 = prove::porta_libera();
    const auto id_salto = pagina.salva(macchina(salto, {{"name", "salto"}}));
    const auto id = pagina.salva(macchina(destinazione, {{"jumpHostProfileId", id_salto}}));
    const json accetta_solo_destinazione = {{hp(destinazione), destinazione.impronta_host()}};

    // The hop is reached first, so its key is the one in question although the target's is already
    // accepted. "salto" tells the page that the host is a jump host and not the machine it asked
    // for.
    auto r = pagina.apri({{"macchina", id}, {"accettate", accetta_solo_destinazione}});
    EXPECT_EQ(r["err"], json({{"codice", "host_sconosciuto"}, {"host", hp(salto)}, {"impronta", salto.impronta_host()},
                               {"noti", json::array()}, {"salto", true}, {"tipo", "ssh-ed25519"}}));
    // Both keys go in one request, because the accepted ones are matched by host along the whole
    // chain.
    json tutte = accetta_solo_destinazione;
    tutte[hp(salto)] = salto.impronta_host();
    r = pagina.apri({{"macchina", id}, {"accettate", tutte}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    pagina.chiama("term_chiudi", {{"id", r["ok"]}});

    // A cycle through the jump hosts is refused before any connection.
    pagina.salva(macchina(salto, {{"id", id_salto}, {"name", "salto"}, {"jumpHostProfileId", id}}));
    EXPECT_EQ(pagina.apri({{"macchina", id}})["err"], json({{"codice", "salti_ciclo"}}));

    // Two dead fallback hosts, then a live one.
    const auto vivo = pagina.salva(macchina(destinazione, {{"name", "ricadute"}, {"port", morta1},
        {"fallbackHosts", {"127.0.0.1:" + std::to_string(morta2), hp(destinazione)}}}));
    // No "accettate" is needed: the target's key was pinned by the successful open above, and the
    // fallback leads to that same host and port.
    r = pagina.apri({{"macchina", vivo}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    pagina.chiama("term_chiudi", {{"id", r["ok"]}});
    const auto morto = pagina.salva(macchina(destinazione, {{"name", "morta"}, {"port", morta1},
        {"fallbackHosts", {"127.0.0.1:" + std::to_string(morta2)}}}));
    // With all candidates dead the page gets the error of the last one tried, here the fallback on
    // `morta2` and not the main port.
    EXPECT_EQ(pagina.apri({{"macchina", morto}})["err"],
              json({{"codice", "connessione"}, {"dettaglio", "127.0.0.1:" + std::to_string(morta2) + ": Connection refused"}}));

    const auto sbagliata = pagina.salva(macchina(destinazione, {{"name", "sbagliata"}, {"password", "no"}}));
    // The user name and host in the detail come from the record, without the port.
    EXPECT_EQ(pagina.apri({{"macchina", sbagliata}})["err"],
              json({{"codice", "accesso_negato"}, {"dettaglio", "accesso negato (" + Sshd::utente() + "@127.0.0.1)"}}));
    EXPECT_EQ(pagina.apri({{"macchina", "nessuna"}})["err"], json({{"codice", "macchina_sparita"}}));
}

TEST(TermApriSsh, AgentConUnaChiaveRifiutataEUnaAccettata) {
    prove::CartellaTemporanea casa;
    Sshd sshd;
    auto rifiutata = prove::genera_chiave(casa.percorso(), "rifiutata");
    auto accettata = prove::genera_chiave(casa.percorso(), "accettata");
    sshd.autorizza(accettata);
    // `vuoto` is a running agent that holds no keys, which differs from having no agent at all.
    prove::AgentSsh vuoto, agent;
    // The refused key is loaded first on purpose: the login has to go on to the next key after a
    // refusal.
    agent.aggiungi(rifiutata);
    agent.aggiungi(accettata);
    const json richiesta_base = {{"accettate", {{hp(sshd), sshd.impronta_host()}}}};
    {
        Pagina pagina(casa, vuoto.socket());
        // The record still carries the password from macchina(), but "none" selects the agent. The
        // error below shows that the password is not tried instead.
        const auto id = pagina.salva(macchina(sshd, {{"authMethod", "none"}}));
        json r = richiesta_base;
        r["macchina"] = id;
        EXPECT_EQ(pagina.apri(r)["err"],
                  json({{"codice", "agent"}, {"dettaglio", "agent SSH: l'agent non ha chiavi caricate (ssh-add)"}}));
    }
    Pagina pagina(casa, agent.socket());
    const auto id = pagina.salva(macchina(sshd, {{"name", "con agent"}, {"authMethod", "none"}}));
    json r = richiesta_base;
    r["macchina"] = id;
    auto risposta = pagina.apri(r);
    ASSERT_TRUE(risposta.contains("ok")) << risposta.dump();
    const int canale = pagina.canale();
    pagina.chiama("term_scrivi", {{"id", risposta["ok"]}, {"testo", "echo con-agent\n"}});
    EXPECT_TRUE(pagina.attendi(canale, [](const Schermo& s) { return s.contiene("con-agent"); }));
}

// Keys of the archive authenticate: one made by chiave_genera, one imported with its passphrase, and an RSA key
// imported from an OpenSSH file, each authorised on the server through the public line its record keeps.
TEST(TermApriSsh, LeChiaviDellArchivioAutenticano) {
    prove::CartellaTemporanea casa;
    Sshd sshd;
    Pagina pagina(casa);
    const auto protetta = prove::genera_chiave(casa.percorso(), "protetta", "ed25519", "segreta");
    const auto rsa = prove::genera_chiave(casa.percorso(), "rsa", "rsa");
    std::map<std::string, std::string> chiavi;  // name -> record id
    chiavi["generata"] = pagina.chiama("chiave_genera", {{"nome", "generata"}})["ok"].get<std::string>();
    chiavi["protetta"] = pagina.chiama("chiave_importa", {{"nome", "protetta"}, {"testo", protetta.testo_privato()},
                                                          {"passphrase", "segreta"}})["ok"].get<std::string>();
    chiavi["rsa"] = pagina.chiama("chiave_importa", {{"nome", "rsa"}, {"testo", rsa.testo_privato()}})["ok"]
                        .get<std::string>();
    const auto elenco = pagina.chiama("elenco", json::object())["ok"]["chiavi"];
    ASSERT_EQ(elenco.size(), 3u) << elenco.dump();

    const json accettate = {{hp(sshd), sshd.impronta_host()}};
    // The password is erased so that a success can be due to the key alone. Each call saves
    // another machine, so "generata" ends up with two.
    auto salva = [&](const std::string& nome) {
        json m = macchina(sshd, {{"name", nome}, {"authMethod", "privateKey"}, {"sshKeyId", chiavi[nome]}});
        m.erase("password");
        return pagina.salva(m);
    };
    // Not yet authorised on the server: refused, not taken for a success.
    EXPECT_EQ(pagina.apri({{"macchina", salva("generata")}, {"accettate", accettate}})["err"]["codice"],
              "accesso_negato");

    // Uses the public line kept in the archive and not the file made along with the key, so a
    // stored line that did not match its private key would fail the login below.
    for (const auto& k : elenco) {
        const auto pub = casa / (k["name"].get<std::string>() + ".archivio.pub");
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the server is given it.
        std::ofstream(pub) << k["publicKeyOpenSSH"].get<std::string>() << "\n";
        sshd.autorizza({{}, pub});
    }
    for (const auto& [nome, id] : chiavi) {
        SCOPED_TRACE(nome);
        auto r = pagina.apri({{"macchina", salva(nome)}, {"accettate", accettate}});
        ASSERT_TRUE(r.contains("ok")) << r.dump();
        const int canale = pagina.canale();
        // The key's name in the marker ties the output to this session, and the sum again rules
        // out the echo.
        pagina.chiama("term_scrivi", {{"id", r["ok"]}, {"testo", "echo chiave-" + nome + "-$((40+2))\n"}});
        EXPECT_TRUE(pagina.attendi(canale, [&](const Schermo& s) { return s.contiene("chiave-" + nome + "-42"); }));
        pagina.chiama("term_chiudi", {{"id", r["ok"]}});
    }
}

}  // namespace
}  // namespace tessivar::nucleo
