/*
 * Runs the SSH client against local sshd processes: host key checks, sign-in, jump hosts,
 * terminals, flow control, deadlines and descriptor release. A typical test pins the server's key,
 * builds a plan, connects, and opens a channel whose output lands in a collector that the test
 * thread waits on. The client's coroutines run on the fixture's runtime while the test blocks for
 * their results. Pins must be in the shared store before connecting, or the server counts as
 * unknown. Agent tests also go through the SSH_AUTH_SOCK variable, which belongs to the whole
 * process.
 */
#include "motori/ssh/connessione.hpp"
#include "motori/ssh/canale_sessione.hpp"
#include "motori/ssh/chiavi.hpp"
#include "motori/ssh/chiavi_filo.hpp"
#include "motori/ssh/openssh_chiave.hpp"
#include "motori/ssh/ricezione_canale.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include "motori/ssh/test/aiuti.hpp"
#include "prove/attendi.hpp"
#include "prove/agent.hpp"
#include "prove/sshd.hpp"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <thread>

namespace tessivar::ssh {
namespace {

using prove::Sshd;
using T = ErroreSsh::Tipo;

// Googletest builds a new fixture for each test, so pins do not carry over from one test to the
// next. Servers are started by the test bodies, since some need two and others none.
class Connessione : public ::testing::Test {
protected:
    // Declared first and so destroyed last: the sessions and channels local to a test body are
    // gone before the runtime stops.
    runtime::Runtime rt{2};
    // Shared with the plans, so a pin written while connecting is visible to the test afterwards.
    std::shared_ptr<prova::HostNotiMemoria> store = std::make_shared<prova::HostNotiMemoria>();

    static Autenticazione password(const std::string& p = Sshd::password()) {
        return AutPassword{Segreto::da_testo(std::string(p))};
    }
    // Without `frase` the passphrase stays unset, which is not the same as a wrong one: an
    // encrypted key then fails with an error of its own.
    static Autenticazione pem(const prove::CoppiaChiavi& c, std::optional<std::string> frase = std::nullopt) {
        AutChiavePem a{Segreto::da_testo(c.testo_privato()), std::nullopt};
        if (frase) a.passphrase = Segreto::da_testo(std::move(*frase));
        return a;
    }
    // A security-key file: it holds only the token's handle, so none is needed to make one.
    static Autenticazione chiave_di_sicurezza() {
        // The key bytes and the "ssh:" string go into both blobs and must agree. The type name is
        // written only into the public one, as ChiavePrivata carries it separately. Field order is
        // part of the format, so the calls cannot be rearranged.
        FiloSegreto pubblica, campi;
        const std::string tipo = "sk-ssh-ed25519@openssh.com";
        const std::vector<std::uint8_t> pk(32, 0x42), maniglia(48, 0x17);
        pubblica.stringa(tipo), pubblica.stringa(pk), pubblica.stringa("ssh:");
        campi.stringa(pk), campi.stringa("ssh:"), campi.u8(0x01), campi.stringa(maniglia), campi.stringa("");
        ChiavePrivata sk{tipo, {pubblica.dati().begin(), pubblica.dati().end()}, campi.prendi(), "yubikey"};
        return AutChiavePem{scrivi_openssh(sk), std::nullopt};
    }
    // A direct connection with default deadlines, no hops and no accepted fingerprint; tests
    // change the fields they need before handing it over.
    PianoConnessione piano(const Sshd& s, Autenticazione aut) {
        PianoConnessione p;
        p.host = "127.0.0.1";
        p.porta = s.porta();
        p.nome_utente = Sshd::utente();
        p.autenticazione = std::move(aut);
        p.host_noti = store;
        return p;
    }
    // Stored under the server's port as well, so two servers on the loopback address keep separate
    // pins.
    void pinna(const Sshd& s) { store->pin.push_back({"127.0.0.1", s.porta(), {s.tipo_host(), s.impronta_host()}}); }
    // Blocks the test thread until the coroutine has finished on the runtime, and returns its
    // result or error.
    Esito<SessioneSsh> connetti_ora(PianoConnessione p) { return prova::aspetta(rt, connetti(std::move(p))); }
    // The usual opening: the server's key pinned, signed in by password.
    Esito<SessioneSsh> connetti_pinnata(const Sshd& s) {
        pinna(s);
        return connetti_ora(piano(s, password()));
    }

    // Opens a shell whose output lands in `r`.
    CanaleTerminale shell(SessioneSsh& s, prova::Raccolta& r, std::uint32_t colonne = 80, std::uint32_t righe = 24) {
        auto canale = prova::aspetta(rt, s.apri_terminale(colonne, righe, r.uscita()));
        EXPECT_TRUE(canale) << (canale ? "" : testo(canale.errore()));
        return *canale;
    }
    // False means the channel took no more input, as happens once the remote shell has exited.
    bool scrivi(CanaleTerminale& c, const std::string& t) {
        return prova::aspetta(rt, c.scrivi(std::vector<std::uint8_t>(t.begin(), t.end())));
    }
    // Runs `comando` on a channel of its own, without a pseudo-terminal: its id in the tree.
    Esito<std::uint64_t> esegui(const SessioneSsh& s, const std::string& comando, UscitaCanale uscita) {
        // The only request is exec, with no pseudo-terminal before it, so standard error stays a
        // stream apart. The lambda holds its own copy of `comando`, which keeps c_str() valid
        // whenever the request is made.
        std::vector<interno::RichiestaCanale> richieste{
            [comando](ssh_channel c) { return ssh_channel_request_exec(c, comando.c_str()); }};
        return prova::aspetta(rt, interno::apri_canale_sessione(s.driver(), s.numero_salti(), std::move(richieste),
                                                                std::move(uscita)));
    }
};

TEST_F(Connessione, ChiaveHostSconosciutaPoiAccettataPoiNota) {
    Sshd sshd;
    auto primo = connetti_ora(piano(sshd, password()));
    ASSERT_FALSE(primo);
    const auto hp = "127.0.0.1:" + std::to_string(sshd.porta());
    EXPECT_EQ(primo.errore(), ErroreSsh::host_sconosciuto(hp, sshd.impronta_host(), "ssh-ed25519", {}, false));
    // A refused key must leave no trace, or the next attempt would pass without anyone having
    // accepted it.
    EXPECT_TRUE(store->pin.empty());

    auto p = piano(sshd, password());
    // Acceptance names the fingerprint reported by the first attempt, rather than allowing
    // whatever key the server shows.
    p.accettata = sshd.impronta_host();
    auto secondo = connetti_ora(std::move(p));
    ASSERT_TRUE(secondo) << testo(secondo.errore());
    ASSERT_EQ(store->pin.size(), 1u);
    EXPECT_EQ(store->pin[0].chiave, (ChiaveNota{"ssh-ed25519", sshd.impronta_host()}));

    // No acceptance this time: the pin written by the second attempt is enough, and it is not
    // written twice.
    auto terzo = connetti_ora(piano(sshd, password()));
    EXPECT_TRUE(terzo) << testo(terzo.errore());
    EXPECT_EQ(store->pin.size(), 1u);
}

TEST_F(Connessione, ChiaveHostCambiataNonPinnaNulla) {
    Sshd sshd;
    store->pin.push_back({"127.0.0.1", sshd.porta(), {"ssh-ed25519", "SHA256:vecchiaimprontadiprova"}});
    auto p = piano(sshd, password());
    // The new fingerprint is accepted on purpose: acceptance only helps an unknown host and must
    // not override a pin that differs.
    p.accettata = sshd.impronta_host();
    auto esito = connetti_ora(std::move(p));
    ASSERT_FALSE(esito);
    EXPECT_EQ(esito.errore(), ErroreSsh::chiave_cambiata("127.0.0.1:" + std::to_string(sshd.porta()),
                                                         sshd.impronta_host(), false));
    EXPECT_EQ(store->pin.size(), 1u);
}

TEST_F(Connessione, AutenticazioniAccettateERifiutate) {
    prove::CartellaTemporanea cartella;
    Sshd sshd;
    pinna(sshd);
    auto buona = prove::genera_chiave(cartella.percorso(), "buona");
    auto rsa = prove::genera_chiave(cartella.percorso(), "rsa", "rsa");
    auto estranea = prove::genera_chiave(cartella.percorso(), "estranea");
    auto cifrata = prove::genera_chiave(cartella.percorso(), "cifrata", "ed25519", "segreta");
    auto ecdsa = prove::genera_chiave(cartella.percorso(), "ecdsa", "ecdsa");
    auto rsa_pem = prove::genera_chiave(cartella.percorso(), "rsa_pem", "rsa");
    // Rewrites the private key file in place, in the older PEM form. It has to run before the
    // table below takes the key's text.
    prove::esegui({"ssh-keygen", "-q", "-p", "-m", "PEM", "-P", "", "-N", "", "-f", rsa_pem.privata.string()});
    sshd.autorizza(buona);
    sshd.autorizza(rsa);
    // Authorized on the server, so the failures expected for this key can only come from reading
    // it, not from a refused sign-in.
    sshd.autorizza(cifrata);
    sshd.autorizza(ecdsa);
    sshd.autorizza(rsa_pem);
    // A wrong password and a key the server does not know must end in this same error.
    const auto negato = ErroreSsh::accesso_negato(Sshd::utente() + "@127.0.0.1");
    struct Caso {
        const char* nome;
        Autenticazione aut;
        std::optional<ErroreSsh> atteso;
    };
    // Not const, because the loop moves each sign-in out of its row. Rows without an expected
    // error must connect.
    Caso casi[] = {
        {"password", password(), std::nullopt},
        {"wrong password", password("sbagliata"), negato},
        {"ed25519 key", pem(buona), std::nullopt},
        {"rsa key", pem(rsa), std::nullopt},
        {"key not authorized", pem(estranea), negato},
        {"encrypted key without passphrase", pem(cifrata), ErroreSsh::chiave("The key is encrypted")},
        {"encrypted key with passphrase", pem(cifrata, "segreta"), std::nullopt},
        {"encrypted key with a wrong passphrase", pem(cifrata, "sbagliata"),
         ErroreSsh::chiave("wrong passphrase or damaged key")},
        {"ecdsa key", pem(ecdsa), std::nullopt},
        {"rsa key in PKCS#1 form", pem(rsa_pem), std::nullopt},
        {"security key", chiave_di_sicurezza(), ErroreSsh::chiave(std::string(testo_fido2))},
        {"not a key", AutChiavePem{Segreto::da_testo("nulla"), std::nullopt},
         ErroreSsh::chiave("unknown key format")},
    };
    for (auto& caso : casi) {
        SCOPED_TRACE(caso.nome);
        auto esito = connetti_ora(piano(sshd, std::move(caso.aut)));
        if (caso.atteso) {
            // ASSERT leaves the test here, since reading the error of a successful result on the
            // next line would make no sense.
            ASSERT_FALSE(esito);
            EXPECT_EQ(esito.errore(), *caso.atteso) << testo(esito.errore());
        } else {
            EXPECT_TRUE(esito) << testo(esito.errore());
        }
    }
}

TEST_F(Connessione, AgentOffreUnaChiaveAllaVoltaESaltaICertificati) {
    prove::CartellaTemporanea cartella;
    Sshd sshd;
    pinna(sshd);
    auto rifiutata = prove::genera_chiave(cartella.percorso(), "rifiutata");
    auto accettata = prove::genera_chiave(cartella.percorso(), "accettata");
    auto certificata = prove::genera_chiave(cartella.percorso(), "certificata");
    sshd.autorizza(accettata);
    sshd.certifica(certificata);  // trusted through the user CA only: never offered as a certificate
    const auto negato = ErroreSsh::accesso_negato(Sshd::utente() + "@127.0.0.1");

    // An agent that answers but holds no keys gets its own message, not the "access denied" of
    // keys that were offered and refused.
    prove::AgentSsh vuoto;
    // The last argument, 1, replaces a value already set, such as the socket of the user's own
    // agent.
    setenv("SSH_AUTH_SOCK", vuoto.socket().c_str(), 1);
    auto esito = connetti_ora(piano(sshd, AutAgent{}));
    ASSERT_FALSE(esito);
    EXPECT_EQ(esito.errore(), ErroreSsh::agent("l'agent non ha chiavi caricate (ssh-add)"));

    // Keys go in with the usable one last: the client has to pass over the certificate and survive
    // a refusal before it reaches the key that works.
    prove::AgentSsh agent;
    agent.aggiungi(certificata);
    agent.aggiungi(rifiutata);
    agent.aggiungi(accettata);
    setenv("SSH_AUTH_SOCK", agent.socket().c_str(), 1);
    esito = connetti_ora(piano(sshd, AutAgent{}));
    EXPECT_TRUE(esito) << testo(esito.errore());

    // The server would admit this key only through its certificate. As certificates are skipped
    // and the plain key is not authorized, the sign-in is denied.
    prove::AgentSsh solo_certificato;
    solo_certificato.aggiungi(certificata);
    setenv("SSH_AUTH_SOCK", solo_certificato.socket().c_str(), 1);
    esito = connetti_ora(piano(sshd, AutAgent{}));
    ASSERT_FALSE(esito);
    EXPECT_EQ(esito.errore(), negato);

    // No socket exists at this path. Only the kind of error is checked, not its text.
    setenv("SSH_AUTH_SOCK", (cartella / "nessuno.sock").c_str(), 1);
    esito = connetti_ora(piano(sshd, AutAgent{}));
    ASSERT_FALSE(esito);
    EXPECT_EQ(esito.errore().tipo, T::Agent);
    // The environment outlives the test, so the variable is cleared for those that run after it in
    // the same process.
    unsetenv("SSH_AUTH_SOCK");
}

TEST_F(Connessione, AgentConChiaveECertificatoAutentica) {
    prove::CartellaTemporanea cartella;
    Sshd sshd;
    pinna(sshd);
    auto chiave = prove::genera_chiave(cartella.percorso(), "con_certificato");
    // The key is admitted both ways here: skipping its certificate must not make the client skip
    // the plain key loaded beside it.
    sshd.certifica(chiave);
    sshd.autorizza(chiave);
    prove::AgentSsh agent;
    agent.aggiungi(chiave);  // loads the key and its certificate
    setenv("SSH_AUTH_SOCK", agent.socket().c_str(), 1);
    auto esito = connetti_ora(piano(sshd, AutAgent{}));
    EXPECT_TRUE(esito) << testo(esito.errore());
    unsetenv("SSH_AUTH_SOCK");
}

TEST_F(Connessione, TerminaleEcoDimensioniRidimensionaEUscita) {
    Sshd sshd;
    auto sessione = connetti_pinnata(sshd);
    ASSERT_TRUE(sessione) << testo(sessione.errore());
    prova::Raccolta r;
    // 120 columns by 40 rows; stty prints rows first, hence the "40 120" expected below.
    auto canale = shell(*sessione, r, 120, 40);
    // The terminal echoes what is typed, so the command must not contain the awaited text:
    // "ciao-42" appears only once the shell has worked out 6*7.
    ASSERT_TRUE(scrivi(canale, "echo ciao-$((6*7))\n"));
    EXPECT_TRUE(r.attendi_testo("ciao-42"));
    ASSERT_TRUE(scrivi(canale, "stty size\n"));
    EXPECT_TRUE(r.attendi_testo("40 120"));
    // Awaited before the next command, so that stty runs after the new size has been sent.
    ASSERT_TRUE(prova::aspetta(rt, canale.ridimensiona(100, 30)).ha_valore());
    ASSERT_TRUE(scrivi(canale, "stty size; echo errore >&2\n"));
    EXPECT_TRUE(r.attendi_testo("30 100"));
    EXPECT_TRUE(r.attendi_testo("errore"));
    ASSERT_TRUE(scrivi(canale, "exit 3\n"));
    ASSERT_TRUE(r.attendi_fine());
    // The shell's own exit status travels back with the end of the channel, and a later write must
    // report failure instead of hanging.
    EXPECT_EQ(r.codice, 3u);
    EXPECT_FALSE(scrivi(canale, "dopo la fine\n"));
    prova::aspetta(rt, chiudi_connessione(*sessione));
}

// The disconnect says nothing of its own: libssh's default description ("Bye Bye") never reaches the server.
TEST_F(Connessione, LaDisconnessioneNonHaDescrizione) {
    Sshd sshd;
    auto sessione = connetti_pinnata(sshd);
    ASSERT_TRUE(sessione) << testo(sessione.errore());
    prova::aspetta(rt, chiudi_connessione(*sessione));
    std::string registro;
    // sshd writes its log in its own time, so the file is read again from the start until the
    // disconnect line shows up or the wait gives up.
    prove::attendi_che([&] {
        std::ifstream f(sshd.cartella() / "sshd.log");
        registro.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        return registro.find("Received disconnect") != std::string::npos;
    });
    // Must hold for the next check to mean something: an empty log would not contain "Bye Bye"
    // either.
    EXPECT_NE(registro.find("Received disconnect"), std::string::npos) << registro;
    EXPECT_EQ(registro.find("Bye Bye"), std::string::npos) << registro;
}

TEST_F(Connessione, ChiusuraDellaCatenaFiniscePompa) {
    Sshd sshd;
    auto sessione = connetti_pinnata(sshd);
    ASSERT_TRUE(sessione) << testo(sessione.errore());
    prova::Raccolta r;
    auto canale = shell(*sessione, r);
    // The connection is closed under a running shell. The collector must still be told of the end,
    // without an exit code, as the shell never reported one.
    prova::aspetta(rt, chiudi_connessione(*sessione));
    ASSERT_TRUE(r.attendi_fine());
    EXPECT_EQ(r.codice, std::nullopt);
}

TEST_F(Connessione, GrandeUscitaArrivaTutta) {
    Sshd sshd;
    auto sessione = connetti_pinnata(sshd);
    ASSERT_TRUE(sessione) << testo(sessione.errore());
    prova::Raccolta r;
    // Only the byte count matters here, so 64 MiB of zeros need not be kept in memory.
    r.conserva = false;
    auto canale = shell(*sessione, r);
    constexpr std::uint64_t totale = 64ull << 20;
    // Echo and newline translation are turned off to stop the terminal from adding bytes to the
    // count. The exit sits on the same line, so the channel ends by itself after the last byte.
    ASSERT_TRUE(scrivi(canale, "stty -echo -onlcr; head -c " + std::to_string(totale) + " /dev/zero; exit 0\n"));
    ASSERT_TRUE(r.attendi_fine(std::chrono::seconds(60)));
    EXPECT_GE(r.byte, totale);
    EXPECT_LT(r.byte, totale + 4096);  // the prompt and the echoed command line, nothing lost or repeated
    EXPECT_EQ(r.codice, 0u);
}

TEST_F(Connessione, UscitaPienaSospendeLaLetturaFinoARiprendi) {
    Sshd sshd;
    auto sessione = connetti_pinnata(sshd);
    ASSERT_TRUE(sessione) << testo(sessione.errore());
    prova::Raccolta r;
    r.conserva = false;
    // The collector asks for a pause once it has taken more than 64 KiB, a small part of the 16
    // MiB to come.
    r.pausa_oltre = 64 * 1024;
    auto canale = shell(*sessione, r);
    constexpr std::uint64_t totale = 16ull << 20;
    ASSERT_TRUE(scrivi(canale, "stty -echo -onlcr; head -c " + std::to_string(totale) + " /dev/zero; exit 0\n"));
    ASSERT_TRUE(r.attendi([&] { return r.in_pausa; }));
    // Time for the output to run on if the pause were not respected; without it the byte count
    // below would prove little.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        // The collector is filled from another thread, so its fields are read under its mutex. The
        // inner block frees it before the channel is resumed.
        std::lock_guard lock(r.mutex);
        EXPECT_FALSE(r.finito);
        EXPECT_LT(r.byte, 4ull << 20);  // the window holds the server back
    }
    // Nothing restarts a paused channel by itself. After this call the rest must arrive in full,
    // followed by the exit code.
    canale.riprendi();
    ASSERT_TRUE(r.attendi_fine(std::chrono::seconds(30)));
    EXPECT_GE(r.byte, totale);
    EXPECT_EQ(r.codice, 0u);
}

TEST_F(Connessione, ServerMutoCadeDopoIKeepaliveSenzaRisposta) {
    Sshd sshd;
    pinna(sshd);
    auto p = piano(sshd, password());
    // Long enough that a machine loaded by the parallel test run still answers within 4 of them.
    p.scadenze.keepalive = std::chrono::seconds(1);
    auto sessione = connetti_ora(std::move(p));
    ASSERT_TRUE(sessione) << testo(sessione.errore());
    prova::Raccolta r;
    auto canale = shell(*sessione, r);
    // Keep-alives answered: the session outlives several intervals.
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));
    ASSERT_TRUE(scrivi(canale, "echo vivo\n"));
    ASSERT_TRUE(r.attendi_testo("vivo"));
    EXPECT_FALSE(r.finito);
    // The suspended process keeps its TCP connection open but answers nothing, so only the missing
    // keep-alive replies can reveal it.
    sshd.sospendi();
    EXPECT_TRUE(r.attendi_fine(std::chrono::seconds(20)));
    EXPECT_EQ(r.codice, std::nullopt);
    // Woken only after the end was seen, as late replies could otherwise have kept the session
    // going.
    sshd.risveglia();
}

TEST_F(Connessione, CatenaDiDueSaltiAttraversoLoStessoServer) {
    Sshd sshd;
    pinna(sshd);
    auto p = piano(sshd, password());
    // One hop in `salti` and one in `ultimo_salto` make two in all. Both hops and the destination
    // are the same server, so a single pin serves three handshakes.
    p.salti.push_back({"127.0.0.1", sshd.porta(), Sshd::utente(), password(), std::nullopt});
    p.ultimo_salto = Salto{"127.0.0.1", sshd.porta(), Sshd::utente(), password(), std::nullopt};
    auto sessione = connetti_ora(std::move(p));
    ASSERT_TRUE(sessione) << testo(sessione.errore());
    EXPECT_EQ(sessione->numero_salti(), 2u);
    prova::Raccolta r;
    auto canale = shell(*sessione, r);
    // Again a sum, so that the echoed command line cannot be taken for the shell's answer.
    ASSERT_TRUE(scrivi(canale, "echo attraverso-$((1+1))-salti\n"));
    EXPECT_TRUE(r.attendi_testo("attraverso-2-salti"));
    prova::aspetta(rt, chiudi_connessione(*sessione));
    EXPECT_TRUE(r.attendi_fine());
}

TEST_F(Connessione, ChiaveSconosciutaDiUnSaltoPortaIlFlag) {
    Sshd salto;
    Sshd destinazione;
    // Only the destination is pinned. The error must therefore name the hop's port and
    // fingerprint, with the hop flag set to tell it from the destination.
    pinna(destinazione);
    auto p = piano(destinazione, password());
    p.ultimo_salto = Salto{"127.0.0.1", salto.porta(), Sshd::utente(), password(), std::nullopt};
    auto esito = connetti_ora(std::move(p));
    ASSERT_FALSE(esito);
    EXPECT_EQ(esito.errore(), ErroreSsh::host_sconosciuto("127.0.0.1:" + std::to_string(salto.porta()),
                                                          salto.impronta_host(), "ssh-ed25519", {}, true));
}

TEST_F(Connessione, SaltoCheNonRaggiungeLaDestinazione) {
    Sshd sshd;
    pinna(sshd);
    // A port nobody listens on: the hop itself is reached and signed in to, and only its onward
    // connection fails.
    const auto chiusa = prove::porta_libera();
    auto p = piano(sshd, password());
    p.porta = chiusa;
    p.ultimo_salto = Salto{"127.0.0.1", sshd.porta(), Sshd::utente(), password(), std::nullopt};
    auto esito = connetti_ora(std::move(p));
    ASSERT_FALSE(esito);
    EXPECT_EQ(esito.errore().tipo, T::Connessione);
    // rfind from position 0 returns 0 only if the text begins with the prefix; the reason after it
    // is left unchecked.
    EXPECT_EQ(esito.errore().testo.rfind("il jump host non raggiunge 127.0.0.1:" + std::to_string(chiusa) + ": ", 0),
              0u)
        << esito.errore().testo;
}

// A listening socket whose accept queue is full drops further SYNs: connecting to it hangs like a black hole.
// The queue is filled until a connection attempt stays pending.
struct BucoNero {
    int ascolto = -1;
    // Kept open for the life of the object, so the queue stays full while a test connects.
    std::vector<int> riempitivi;
    unsigned short porta = 0;
    BucoNero() {
        ascolto = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        // Port 0, from the zeroed address, lets the system pick a free one; getsockname then reads
        // back which it was.
        bind(ascolto, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(ascolto, 0);
        getsockname(ascolto, reinterpret_cast<sockaddr*>(&a), &n);
        porta = ntohs(a.sin_port);
        for (int i = 0; i < 64; ++i) {
            // Non-blocking, so connect returns at once and poll decides whether the attempt went
            // through.
            const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            riempitivi.push_back(s);
            connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
            pollfd p{s, POLLOUT, 0};
            // A socket turns writable when its connection completes. Nothing within 100 ms means
            // the attempt is pending and the queue is full; 64 attempts are the upper limit.
            if (poll(&p, 1, 100) == 0) break;
        }
    }
    ~BucoNero() {
        for (int s : riempitivi) close(s);
        close(ascolto);
    }
};

TEST_F(Connessione, ScadenzeEConnessioniRifiutate) {
    BucoNero buco;
    // No user or sign-in is set, because none of the three connections in this test gets that far.
    PianoConnessione p;
    p.host = "127.0.0.1";
    p.porta = buco.porta;
    p.host_noti = store;
    // The first deadline covers the TCP connection, the second the SSH handshake. The connection
    // never completes here, so the first expires.
    p.scadenze = {std::chrono::milliseconds(300), std::chrono::milliseconds(300)};
    auto esito = connetti_ora(std::move(p));
    ASSERT_FALSE(esito);
    EXPECT_EQ(esito.errore(), ErroreSsh::connessione("127.0.0.1:" + std::to_string(buco.porta) + " non risponde"));

    // A socket that accepts and never speaks: the handshake deadline.
    int muto = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(muto, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(muto, 8);
    getsockname(muto, reinterpret_cast<sockaddr*>(&a), &n);
    PianoConnessione q;
    q.host = "127.0.0.1";
    q.porta = ntohs(a.sin_port);
    q.host_noti = store;
    // The kernel completes the TCP connection from the listen queue without an accept, so the
    // first deadline is met and the 300 ms for the handshake run out.
    q.scadenze = {std::chrono::milliseconds(2000), std::chrono::milliseconds(300)};
    esito = connetti_ora(std::move(q));
    ASSERT_FALSE(esito);
    EXPECT_EQ(esito.errore(),
              ErroreSsh::connessione("127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + " non completa la stretta di mano"));
    close(muto);

    // A closed loopback port refuses at once: the system's own error text is passed on rather than
    // a deadline message.
    const auto chiusa = prove::porta_libera();
    PianoConnessione r;
    r.host = "127.0.0.1";
    r.porta = chiusa;
    r.host_noti = store;
    esito = connetti_ora(std::move(r));
    ASSERT_FALSE(esito);
    EXPECT_EQ(esito.errore(), ErroreSsh::connessione("127.0.0.1:" + std::to_string(chiusa) + ": Connection refused"));
}

}  // namespace
}  // namespace tessivar::ssh

namespace tessivar::ssh {
namespace {

namespace asio = boost::asio;

// A slow reader of the receiving half: everything arrives, in order, then the end.
TEST_F(Connessione, RicezioneLentaRiceveTuttoPoiLaFine) {
    Sshd sshd;
    auto sessione = connetti_pinnata(sshd);
    ASSERT_TRUE(sessione) << testo(sessione.errore());
    // Two ends of one queue: `uscita` goes to the channel, `ricezione` stays with the reader. 64
    // KiB is a 128th of the 8 MiB sent, so the sender has to be held back many times.
    auto [uscita, ricezione] = nuova_ricezione(64 * 1024);
    auto canale = prova::aspetta(rt, sessione->apri_terminale(80, 24, std::move(uscita)));
    ASSERT_TRUE(canale);
    // The channel exists only after the opening, so the receiving half is tied to it here, before
    // a command produces output.
    ricezione.collega(*canale);
    constexpr std::uint64_t totale = 8ull << 20;
    ASSERT_TRUE(scrivi(*canale, "stty -echo -onlcr; head -c " + std::to_string(totale) + " /dev/zero; exit 4\n"));
    // The receiver is a by-value parameter, so it lives in the coroutine's frame across
    // suspensions.
    auto leggi = [](RicezioneCanale r) -> boost::asio::awaitable<std::pair<std::uint64_t, std::optional<std::uint32_t>>> {
        std::uint64_t byte = 0;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (int n = 0;; ++n) {
            auto m = co_await r.ricevi();
            // The end arrives as a message in the same queue, behind the data, so reaching it
            // means that everything before it was read.
            if (auto* fine = std::get_if<FineCanale>(&m)) co_return std::pair{byte, fine->codice};
            byte += std::get<0>(m).size();
            // Pauses after messages 0, 16, 32 and so on, for at least a millisecond each.
            if (n % 16 == 0) {  // a reader that falls behind
                timer.expires_after(std::chrono::milliseconds(1));
                co_await timer.async_wait(asio::use_awaitable);
            }
        }
    };
    auto [byte, codice] = prova::aspetta(rt, leggi(std::move(ricezione)));
    EXPECT_GE(byte, totale);
    EXPECT_LT(byte, totale + 4096);
    EXPECT_EQ(codice, 4u);
}

}  // namespace
}  // namespace tessivar::ssh

namespace tessivar::ssh {
namespace {

std::size_t descrittori_aperti() {
    // The iterator opens a descriptor on the directory and counts that too. It does so on every
    // call, so comparing two counts is sound, while one count alone is a little high.
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                  std::filesystem::directory_iterator()));
}

// Chains through a hop with the agent, closed and released, or failed half-way, leave no descriptor behind.
TEST_F(Connessione, NessunDescrittoreRestaAperto) {
    prove::CartellaTemporanea cartella;
    Sshd sshd;
    pinna(sshd);
    auto chiave = prove::genera_chiave(cartella.percorso(), "chiave");
    sshd.autorizza(chiave);
    prove::AgentSsh agent;
    agent.aggiungi(chiave);
    setenv("SSH_AUTH_SOCK", agent.socket().c_str(), 1);
    // One round is a chain that works and one that fails. Its session, channel and collector are
    // locals, so their handles are released when the lambda returns.
    auto giro = [&] {
        auto p = piano(sshd, AutAgent{});
        p.ultimo_salto = Salto{"127.0.0.1", sshd.porta(), Sshd::utente(), AutAgent{}, std::nullopt};
        auto sessione = connetti_ora(std::move(p));
        ASSERT_TRUE(sessione) << testo(sessione.errore());
        prova::Raccolta r;
        auto canale = shell(*sessione, r);
        prova::aspetta(rt, chiudi_connessione(*sessione));
        ASSERT_TRUE(r.attendi_fine());
        // The hop signs in through the agent and only the destination refuses the password, so the
        // failure comes when the first half of the chain is already open.
        auto fallita = piano(sshd, password("sbagliata"));
        fallita.ultimo_salto = Salto{"127.0.0.1", sshd.porta(), Sshd::utente(), AutAgent{}, std::nullopt};
        EXPECT_FALSE(connetti_ora(std::move(fallita)));
    };
    giro();  // libraries open what they keep for the whole process on first use
    const auto prima = descrittori_aperti();
    giro();
    giro();
    // The driver threads end just after the last handle goes.
    prove::attendi_che([&] { return descrittori_aperti() == prima; });
    // Compared once more after the wait, so that a failure prints both counts.
    EXPECT_EQ(descrittori_aperti(), prima);
    unsetenv("SSH_AUTH_SOCK");
}

}  // namespace
}  // namespace tessivar::ssh

namespace tessivar::ssh {
namespace {

using interno::Albero;

// Answers true once libssh holds `byte` bytes of the channel's two streams, false at the deadline.
struct InAttesa {
    std::uint64_t id;
    std::size_t byte;
    // An empty optional means "not yet" and has the driver ask again; a value ends the wait. A
    // channel that has gone answers false at once, as its bytes can no longer arrive.
    std::optional<bool> operator()(Albero& a, bool scaduto) const {
        auto* c = a.canale(id);
        if (!c || !c->canale) return false;
        // The second argument picks the stream, 1 being standard error. libssh returns negative
        // values for an error or end of file, so these count as zero bytes below.
        const int fuori = ssh_channel_poll(c->canale, 0), errore = ssh_channel_poll(c->canale, 1);
        if (static_cast<std::size_t>(std::max(fuori, 0) + std::max(errore, 0)) >= byte) return true;
        return scaduto ? std::optional(false) : std::nullopt;
    }
};

// A command without a terminal, so that it has a standard error of its own: bursts on standard output with one line
// on standard error after each. The reader is paused from the first bytes until the whole output waits in libssh,
// then resumed: each line must come right after its burst, directly and through a jump host.
TEST_F(Connessione, ErroreStandardNellOrdineDiArrivo) {
    Sshd sshd;
    pinna(sshd);
    // Each burst is followed by the 9 bytes of "errore-1" and its newline, so the full output is 3
    // * (100,000 + 9) = 300,027 bytes.
    constexpr int raffiche = 3;
    constexpr std::size_t raffica = 100'000;
    // The pauses let sshd send each burst whole before the next write (it sends a packet of each stream in turn).
    const std::string comando = "for i in $(seq " + std::to_string(raffiche) + "); do head -c " +
                                std::to_string(raffica) + " /dev/zero | tr '\\0' o; sleep 0.15; echo errore-$i >&2;" +
                                " sleep 0.15; done";
    std::string atteso;
    for (int i = 1; i <= raffiche; ++i) atteso += std::string(raffica, 'o') + "errore-" + std::to_string(i) + "\n";
    for (const bool con_salto : {false, true}) {
        SCOPED_TRACE(con_salto ? "through a jump host" : "direct");
        auto p = piano(sshd, password());
        if (con_salto) p.ultimo_salto = Salto{"127.0.0.1", sshd.porta(), Sshd::utente(), password(), std::nullopt};
        auto sessione = connetti_ora(std::move(p));
        ASSERT_TRUE(sessione) << testo(sessione.errore());
        prova::Raccolta r;
        // Zero makes the collector pause at its very first bytes, leaving the rest to pile up in
        // libssh.
        r.pausa_oltre = 0;
        auto id = esegui(*sessione, comando, r.uscita());
        ASSERT_TRUE(id) << testo(id.errore());
        ASSERT_TRUE(r.attendi([&] { return r.in_pausa; }));
        const std::size_t consegnati = r.byte;  // nothing more is handed over while paused
        ASSERT_LT(consegnati, atteso.size());
        const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Waits for exactly what was not handed over: if 32,000 bytes were, the other 268,027 must
        // be held in the two streams together. Resuming earlier would let timing, not the stored
        // order, decide the result.
        ASSERT_TRUE(prova::aspetta(rt, sessione->driver()->esegui<bool>(InAttesa{*id, atteso.size() - consegnati},
                                                                        limite)));
        // An exec channel is known only by its id, so the pause flag is cleared in the tree
        // through the driver. The id is copied into the lambda.
        auto riprendi = [id = *id](Albero& a, bool) -> std::optional<bool> {
            if (auto* c = a.canale(id)) c->sospeso = false;
            return true;
        };
        prova::aspetta(rt, sessione->driver()->esegui<bool>(riprendi));
        ASSERT_TRUE(r.attendi_fine());
        EXPECT_EQ(r.codice, 0u);
        EXPECT_EQ(r.testo.size(), atteso.size());
        // Compared as a bool so that a mismatch prints where the three lines landed rather than
        // 300,000 characters.
        EXPECT_TRUE(r.testo == atteso) << "stderr lines at " << r.testo.find("errore-1") << ", "
                                       << r.testo.find("errore-2") << ", " << r.testo.find("errore-3");
        prova::aspetta(rt, chiudi_connessione(*sessione));
    }
}

TEST_F(Connessione, SenzaErroreStandardLeSueRigheSonoLetteEScartate) {
    // A subsystem's protocol is its standard output alone: what the server writes on standard error is dropped.
    Sshd sshd;
    auto sessione = connetti_pinnata(sshd);
    ASSERT_TRUE(sessione) << testo(sessione.errore());
    prova::Raccolta r;
    auto uscita = r.uscita();
    // Set before the channel opens. The remote lines are still consumed, but none may reach the
    // collector.
    uscita.errore_standard = false;
    // Noise comes both between the two words and after them, so a line let through would break
    // "unodue" in the middle or at the end.
    const std::string comando = "printf uno; echo rumore >&2; sleep 0.1; printf due; echo rumore >&2";
    auto id = esegui(*sessione, comando, std::move(uscita));
    ASSERT_TRUE(id) << testo(id.errore());
    ASSERT_TRUE(r.attendi_fine());
    EXPECT_EQ(r.testo, "unodue");
    prova::aspetta(rt, chiudi_connessione(*sessione));
}

}  // namespace
}  // namespace tessivar::ssh
