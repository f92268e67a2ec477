// Servers configured the way some real ones are: no pseudo-terminal for the user, a certificate the server does not
// trust beside a key it does, a connection cut between the exit status and the channel's close.
#include "motori/ssh/canale_sessione.hpp"
#include "motori/ssh/connessione.hpp"

#include "motori/ssh/test/aiuti.hpp"
#include "prove/agent.hpp"
#include "prove/attendi.hpp"
#include "prove/sshd.hpp"

#include <libssh/server.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace tessivar::ssh {
namespace {

using prove::Sshd;

class ServerParticolari : public ::testing::Test {
protected:
    runtime::Runtime rt{2};
    std::shared_ptr<prova::HostNotiMemoria> store = std::make_shared<prova::HostNotiMemoria>();

    PianoConnessione piano(const Sshd& s, Autenticazione aut) {
        store->pin.push_back({"127.0.0.1", s.porta(), {s.tipo_host(), s.impronta_host()}});
        PianoConnessione p;
        p.host = "127.0.0.1";
        p.porta = s.porta();
        p.nome_utente = Sshd::utente();
        p.autenticazione = std::move(aut);
        p.host_noti = store;
        return p;
    }
    static Autenticazione password() { return AutPassword{Segreto::da_testo(std::string(Sshd::password()))}; }
    static Autenticazione pem(const prove::CoppiaChiavi& c) {
        return AutChiavePem{Segreto::da_testo(c.testo_privato()), std::nullopt};
    }
    Esito<SessioneSsh> connetti_ora(PianoConnessione p) { return prova::aspetta(rt, connetti(std::move(p))); }
    bool scrivi(CanaleTerminale& c, const std::string& t) {
        return prova::aspetta(rt, c.scrivi(std::vector<std::uint8_t>(t.begin(), t.end())));
    }
};

// A server that refuses the pseudo-terminal still runs the shell, on plain pipes: the session opens and works,
// whether the refusal comes from the server's configuration or from the key's options in authorized_keys.
TEST_F(ServerParticolari, TerminaleRifiutatoLaShellParteLostesso) {
    prove::CartellaTemporanea cartella;
    auto chiave = prove::genera_chiave(cartella.percorso(), "senza_pty");
    Sshd senza_tty({.righe_extra = {"PermitTTY no"}});
    Sshd chiave_no_pty;
    std::ofstream(chiave_no_pty.cartella() / "authorized_keys", std::ios::app)
        << "no-pty " << chiave.riga_pubblica() << "\n";
    struct Caso {
        const char* nome;
        const Sshd& server;
        Autenticazione aut;
    };
    Caso casi[] = {{"PermitTTY no", senza_tty, password()}, {"key with no-pty", chiave_no_pty, pem(chiave)}};
    for (auto& caso : casi) {
        SCOPED_TRACE(caso.nome);
        auto sessione = connetti_ora(piano(caso.server, std::move(caso.aut)));
        ASSERT_TRUE(sessione) << testo(sessione.errore());
        prova::Raccolta r;
        auto canale = prova::aspetta(rt, sessione->apri_terminale(80, 24, r.uscita()));
        ASSERT_TRUE(canale) << testo(canale.errore());
        ASSERT_TRUE(scrivi(*canale, "echo ciao-$((6*7)); tty; exit 3\n"));
        ASSERT_TRUE(r.attendi_fine());
        EXPECT_NE(r.testo.find("ciao-42"), std::string::npos) << r.testo;
        EXPECT_NE(r.testo.find("not a tty"), std::string::npos) << r.testo;
        EXPECT_EQ(r.codice, 3u);
        prova::aspetta(rt, chiudi_connessione(*sessione));
    }
}

// A certificate signed by a CA the server does not trust is refused; the same key, listed in authorized_keys, is
// then offered bare. When the bare key is not listed either, the refusal stands.
TEST_F(ServerParticolari, CertificatoRifiutatoPoiLaChiaveNuda) {
    prove::CartellaTemporanea cartella;
    Sshd sshd;
    auto estranea = prove::genera_chiave(cartella.percorso(), "ca_estranea");
    auto firma = [&](const prove::CoppiaChiavi& c) {
        prove::esegui({"ssh-keygen", "-q", "-s", estranea.privata.string(), "-I", "estranea", "-n", Sshd::utente(),
                       "-V", "-5m:+1h", c.pubblica.string()});
    };
    auto autorizzata = prove::genera_chiave(cartella.percorso(), "autorizzata");
    firma(autorizzata);
    sshd.autorizza(autorizzata);
    auto sconosciuta = prove::genera_chiave(cartella.percorso(), "sconosciuta", "rsa");
    firma(sconosciuta);

    auto esito = connetti_ora(piano(sshd, AutChiaveFile{autorizzata.privata, std::nullopt}));
    EXPECT_TRUE(esito) << testo(esito.errore());

    esito = connetti_ora(piano(sshd, AutChiaveFile{sconosciuta.privata, std::nullopt}));
    ASSERT_FALSE(esito);
    EXPECT_EQ(esito.errore(), ErroreSsh::accesso_negato(Sshd::utente() + "@127.0.0.1"));
}

// The server sends the exit status, then the connection drops before the channel is closed (the command's
// background writer keeps its output open): the end still carries the status, and what came before it.
TEST_F(ServerParticolari, StatoDUscitaRicordatoSeLaConnessioneCade) {
    Sshd sshd;
    auto sessione = connetti_ora(piano(sshd, password()));
    ASSERT_TRUE(sessione) << testo(sessione.errore());
    prova::Raccolta r;
    // The writer ends on its own once the connection is gone (its next write fails).
    const std::string comando = "printf prima-; (while sleep 0.2; do echo; done) & exit 3";
    std::vector<interno::RichiestaCanale> richieste{
        [comando](ssh_channel c) { return ssh_channel_request_exec(c, comando.c_str()); }};
    auto id = prova::aspetta(rt, interno::apri_canale_sessione(sessione->driver(), sessione->numero_salti(),
                                                               std::move(richieste), r.uscita()));
    ASSERT_TRUE(id) << testo(id.errore());
    // Until libssh holds the status (the channel stays open behind it).
    auto stato_arrivato = [id = *id](interno::Albero& a, bool scaduto) -> std::optional<bool> {
        auto* c = a.canale(id);
        if (!c || !c->canale) return false;
        if (ssh_channel_get_exit_status(c->canale) == 3) return true;
        return scaduto ? std::optional(false) : std::nullopt;
    };
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    ASSERT_TRUE(prova::aspetta(rt, sessione->driver()->esegui<bool>(stato_arrivato, limite)));
    EXPECT_FALSE(r.finito);
    sshd.taglia_connessioni();
    ASSERT_TRUE(r.attendi_fine());
    EXPECT_EQ(r.codice, 3u);
    EXPECT_EQ(r.testo.rfind("prima-", 0), 0u) << r.testo;
}

// An SSH server built on libssh's own server side, for the one thing no OpenSSH we can run does: a "server-sig-algs"
// announcement without any RSA SHA-2 hash (OpenSSH 9.2 announces every signature algorithm it knows, whatever
// PubkeyAcceptedAlgorithms says). It lets in one public key, checking its signature, and refuses everything else.
class ServerSenzaSha2 {
public:
    ServerSenzaSha2(const std::filesystem::path& cartella, const prove::CoppiaChiavi& autorizzata) {
        host_ = prove::genera_chiave(cartella, "host_libssh");
        if (ssh_pki_import_pubkey_file(autorizzata.pubblica.c_str(), &autorizzata_) != SSH_OK)
            throw std::runtime_error("authorized key");
        bind_ = ssh_bind_new();
        const int zero = 0;
        const bool falso = false;
        porta_ = prove::porta_libera();
        const unsigned porta = porta_;
        if (ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_PROCESS_CONFIG, &falso) != SSH_OK ||
            ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_LOG_VERBOSITY, &zero) != SSH_OK ||
            ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_BINDADDR, "127.0.0.1") != SSH_OK ||
            ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_BINDPORT, &porta) != SSH_OK ||
            ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_HOSTKEY, host_.privata.c_str()) != SSH_OK ||
            ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_PUBKEY_ACCEPTED_KEY_TYPES, "ssh-ed25519,ssh-rsa") != SSH_OK ||
            ssh_bind_listen(bind_) != SSH_OK)
            throw std::runtime_error(std::string("libssh server: ") + ssh_get_error(bind_));
        filo_ = std::thread([this] { servi(); });
    }
    ~ServerSenzaSha2() {
        fermo_ = true;
        shutdown(ssh_bind_get_fd(bind_), SHUT_RDWR);
        filo_.join();
        ssh_bind_free(bind_);
        ssh_key_free(autorizzata_);
    }
    std::uint16_t porta() const { return porta_; }
    std::string impronta_host() const { return prove::impronta_di(host_.pubblica); }
    int accessi() const { return accessi_; }

private:
    void servi() {
        while (!fermo_) {
            ssh_session s = ssh_new();
            if (ssh_bind_accept(bind_, s) != SSH_OK) {
                ssh_free(s);
                if (fermo_) return;
                continue;
            }
            if (ssh_handle_key_exchange(s) == SSH_OK) {
                ssh_set_auth_methods(s, SSH_AUTH_METHOD_PUBLICKEY);
                // libssh 0.10 marks the message form of the public-key questions deprecated in favour of server
                // callbacks; the message loop keeps this scripted server short.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
                while (ssh_message m = ssh_message_get(s)) {
                    const bool chiave = ssh_message_type(m) == SSH_REQUEST_AUTH &&
                                        ssh_message_subtype(m) == SSH_AUTH_METHOD_PUBLICKEY &&
                                        ssh_key_cmp(ssh_message_auth_pubkey(m), autorizzata_, SSH_KEY_CMP_PUBLIC) == 0;
                    const auto stato = chiave ? ssh_message_auth_publickey_state(m) : SSH_PUBLICKEY_STATE_ERROR;
#pragma GCC diagnostic pop
                    if (stato == SSH_PUBLICKEY_STATE_VALID) {
                        // Counted before the answer: the client may read the count as soon as it is let in.
                        ++accessi_;
                        ssh_message_auth_reply_success(m, 0);
                    } else if (stato == SSH_PUBLICKEY_STATE_NONE) {
                        ssh_message_auth_reply_pk_ok_simple(m);
                    } else {
                        ssh_message_reply_default(m);
                    }
                    ssh_message_free(m);
                }
            }
            ssh_disconnect(s);
            ssh_free(s);
        }
    }

    prove::CoppiaChiavi host_;
    ssh_key autorizzata_ = nullptr;
    ssh_bind bind_ = nullptr;
    std::uint16_t porta_ = 0;
    std::atomic<bool> fermo_ = false;
    std::atomic<int> accessi_ = 0;
    std::thread filo_;
};

// An RSA key on a server that announces no RSA SHA-2 hash signs with "ssh-rsa" (SHA-1): from a key text, and through
// the agent, whose sign request then carries no flag.
TEST_F(ServerParticolari, ChiaveRsaSuServerSenzaSha2FirmaSshRsa) {
    prove::CartellaTemporanea cartella;
    auto rsa = prove::genera_chiave(cartella.percorso(), "rsa", "rsa");
    ServerSenzaSha2 server(cartella.percorso(), rsa);
    prove::AgentSsh agent;
    agent.aggiungi(rsa);
    setenv("SSH_AUTH_SOCK", agent.socket().c_str(), 1);
    struct Caso {
        const char* nome;
        Autenticazione aut;
    };
    Caso casi[] = {{"key text", pem(rsa)}, {"agent", AutAgent{}}};
    int accessi = 0;
    for (auto& caso : casi) {
        SCOPED_TRACE(caso.nome);
        store->pin = {{"127.0.0.1", server.porta(), {"ssh-ed25519", server.impronta_host()}}};
        PianoConnessione p;
        p.host = "127.0.0.1";
        p.porta = server.porta();
        p.nome_utente = Sshd::utente();
        p.autenticazione = std::move(caso.aut);
        p.host_noti = store;
        auto esito = connetti_ora(std::move(p));
        EXPECT_TRUE(esito) << testo(esito.errore());
        EXPECT_EQ(server.accessi(), ++accessi);
    }
    unsetenv("SSH_AUTH_SOCK");
}

// The channel's window is 2,097,152 bytes from the start: what the server logs as the open's window plus the first
// adjust it receives, which comes before any output could use the window.
TEST_F(ServerParticolari, FinestraInizialeDelCanale) {
    Sshd sshd({.livello_log = "DEBUG2"});
    auto sessione = connetti_ora(piano(sshd, password()));
    ASSERT_TRUE(sessione) << testo(sessione.errore());
    prova::Raccolta r;
    auto canale = prova::aspetta(rt, sessione->apri_terminale(80, 24, r.uscita()));
    ASSERT_TRUE(canale) << testo(canale.errore());
    ASSERT_TRUE(scrivi(*canale, "exit 0\n"));
    ASSERT_TRUE(r.attendi_fine());
    prova::aspetta(rt, chiudi_connessione(*sessione));
    auto numero_dopo = [](const std::string& testo, std::size_t da, const std::string& segno) -> std::optional<long> {
        const auto p = testo.find(segno, da);
        if (p == std::string::npos) return std::nullopt;
        return std::stol(testo.substr(p + segno.size()));
    };
    std::string registro;
    std::optional<long> finestra, aggiunta;
    prove::attendi_che([&] {
        std::ifstream f(sshd.cartella() / "sshd.log");
        registro.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        const auto apertura = registro.find("ctype session rchan");
        if (apertura == std::string::npos) return false;
        finestra = numero_dopo(registro, apertura, " win ");
        aggiunta = numero_dopo(registro, apertura, ": rcvd adjust ");
        return finestra && aggiunta;
    });
    ASSERT_TRUE(finestra && aggiunta) << registro;
    EXPECT_EQ(*finestra + *aggiunta, 2'097'152) << registro;
}

// The connect chain leaves the socket's options as the system made them: no TCP_NODELAY.
TEST_F(ServerParticolari, NessunaOpzioneSulSocket) {
    Sshd sshd;
    auto stream = prova::aspetta(rt, connetti_tcp("127.0.0.1", sshd.porta(), std::chrono::seconds(15)));
    ASSERT_TRUE(stream) << testo(stream.errore());
    int valore = -1;
    socklen_t n = sizeof valore;
    ASSERT_EQ(getsockopt(stream->fd(), IPPROTO_TCP, TCP_NODELAY, &valore, &n), 0);
    EXPECT_EQ(valore, 0);
}

}  // namespace
}  // namespace tessivar::ssh
