/*
 * Brings one SSH session from a connected stream to an authenticated state in three stages:
 * handshake, host-key verdict, authentication. Handshake and authentication are function objects
 * that the driver runs against its session tree; an empty optional means the step must be called
 * again, a value ends it. The handshake stores the session at the hop's index, and authentication
 * later finds it there, so the order is fixed. No authentication request is made before the host
 * key has been accepted. Failures in each stage come back as an ErroreSsh, and the later stages
 * are then not started.
 */
#include "motori/ssh/salto.hpp"

#include "motori/ssh/agent_ssh.hpp"
#include "motori/ssh/autenticazioni.hpp"
#include "motori/ssh/configurazione.hpp"
#include "motori/ssh/chiave_libssh.hpp"
#include "motori/ssh/verifica_host.hpp"

#include <cstdlib>
#include <string>

namespace tessivar::ssh::interno {

namespace {

constexpr const char* agent_vuoto = "l'agent non ha chiavi caricate (ssh-add)";

// Builds the comma-separated form libssh expects: {"a", "b"} gives "a,b". An empty list gives an
// empty string, which imposta skips.
std::string unisci(const std::vector<std::string>& nomi) {
    std::string lista;
    for (const auto& n : nomi) lista += (lista.empty() ? "" : ",") + n;
    return lista;
}

// The signature algorithms our keys may sign with. libssh's default leaves out "ssh-rsa" and would then refuse, on
// our side, an RSA key on a server that announces no RSA SHA-2 hash, which has to sign that way (with the agent's
// sign flags at 0); with this list the hash stays libssh's choice from the server's "server-sig-algs".
constexpr const char* firme_chiavi =
    "ssh-ed25519-cert-v01@openssh.com,ecdsa-sha2-nistp256-cert-v01@openssh.com,"
    "ecdsa-sha2-nistp384-cert-v01@openssh.com,ecdsa-sha2-nistp521-cert-v01@openssh.com,"
    "rsa-sha2-512-cert-v01@openssh.com,rsa-sha2-256-cert-v01@openssh.com,ssh-rsa-cert-v01@openssh.com,"
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,ssh-rsa";

// An empty value counts as success and leaves libssh's own setting in place.
bool imposta(ssh_session s, ssh_options_e opzione, const std::string& valore) {
    return valore.empty() || ssh_options_set(s, opzione, valore.c_str()) == SSH_OK;
}

// Options of a new session on our stream: nothing read from ~/.ssh, the lists and limits of the configuration. The
// stream's socket options stay as the system made them.
bool configura(ssh_session s, int fd, const Salto& hop, const ConfigurazioneClient& c) {
    // ssh_options_set takes an untyped pointer, so each local must have exactly the type libssh
    // reads for its option: unsigned int for the port, 64 bits for the rekey volume, 32 bits for
    // the rekey time. Another width would compile and be misread.
    const int zero = 0;
    const unsigned porta = hop.porta;
    const std::uint64_t rekey = c.rekey_byte;
    const std::uint32_t rekey_tempo = static_cast<std::uint32_t>(c.rekey_tempo.count());
    const bool falso = false;
    // The chain stops at the first option libssh refuses, so a session is never used with part of
    // its settings. Ciphers, MACs and compression get the same list in both directions.
    return ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &zero) == SSH_OK &&
           ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &falso) == SSH_OK &&
           ssh_options_set(s, SSH_OPTIONS_FD, &fd) == SSH_OK && imposta(s, SSH_OPTIONS_HOST, hop.host) &&
           ssh_options_set(s, SSH_OPTIONS_PORT, &porta) == SSH_OK && imposta(s, SSH_OPTIONS_USER, hop.nome_utente) &&
           imposta(s, SSH_OPTIONS_KEY_EXCHANGE, unisci(c.scambio_chiavi)) &&
           imposta(s, SSH_OPTIONS_HOSTKEYS, unisci(c.chiavi_host)) &&
           imposta(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, firme_chiavi) &&
           imposta(s, SSH_OPTIONS_CIPHERS_C_S, unisci(c.cifrari)) &&
           imposta(s, SSH_OPTIONS_CIPHERS_S_C, unisci(c.cifrari)) && imposta(s, SSH_OPTIONS_HMAC_C_S, unisci(c.mac)) &&
           imposta(s, SSH_OPTIONS_HMAC_S_C, unisci(c.mac)) &&
           imposta(s, SSH_OPTIONS_COMPRESSION_C_S, unisci(c.compressione)) &&
           imposta(s, SSH_OPTIONS_COMPRESSION_S_C, unisci(c.compressione)) &&
           ssh_options_set(s, SSH_OPTIONS_REKEY_DATA, &rekey) == SSH_OK &&
           ssh_options_set(s, SSH_OPTIONS_REKEY_TIME, &rekey_tempo) == SSH_OK;
}

Esito<ChiaveServer> chiave_del_server(ssh_session s) {
    ssh_key chiave = nullptr;
    if (ssh_get_server_publickey(s, &chiave) != SSH_OK || !chiave) return ErroreSsh::connessione(ssh_get_error(s));
    // Takes ownership at once, so the early return below releases the key too.
    ChiaveLib tenuta(chiave);
    unsigned char* digest = nullptr;
    std::size_t lunghezza = 0;
    if (ssh_get_publickey_hash(chiave, SSH_PUBLICKEY_HASH_SHA256, &digest, &lunghezza) != SSH_OK)
        return ErroreSsh::connessione("impronta della chiave host non calcolabile");
    ChiaveServer cs;
    cs.impronta = impronta_da_digest({digest, lunghezza});
    // libssh allocated the digest, so its own function frees it, after the fingerprint has been
    // made from it.
    ssh_clean_pubkey_hash(&digest);
    const auto tipo = ssh_key_type(chiave);
    const char* nome = ssh_key_type_to_char(tipo);
    // libssh may have no name for a type and return null, which must not reach std::string.
    cs.tipo = nome ? nome : "";
    cs.certificato = tipo == SSH_KEYTYPE_DSS_CERT01 || tipo == SSH_KEYTYPE_RSA_CERT01 ||
                     tipo == SSH_KEYTYPE_ECDSA_P256_CERT01 || tipo == SSH_KEYTYPE_ECDSA_P384_CERT01 ||
                     tipo == SSH_KEYTYPE_ECDSA_P521_CERT01 || tipo == SSH_KEYTYPE_ED25519_CERT01 ||
                     tipo == SSH_KEYTYPE_SK_ECDSA_CERT01 || tipo == SSH_KEYTYPE_SK_ED25519_CERT01;
    return cs;
}

// The handshake as a repeatable driver step. The first call creates and registers the session, and
// later calls carry ssh_connect on from where it stopped.
struct Stretta {
    std::size_t indice;
    std::shared_ptr<Descrittore> stream;
    Salto hop;  // without its authentication
    std::shared_ptr<const ConfigurazioneClient> configurazione;
    bool avviata = false;

    std::optional<Esito<ChiaveServer>> operator()(Albero& a, bool scaduto) {
        if (!avviata) {
            avviata = true;
            auto s = std::make_unique<SessioneLib>();
            s->sessione = ssh_new();
            s->fd = stream->rilascia();
            s->host = hop.host;
            s->porta = hop.porta;
            // Stays set while the handshake is under way and is cleared only when it has
            // completed.
            s->occupata = true;
            s->keepalive_intervallo = configurazione->keepalive_intervallo;
            s->keepalive_massimo = configurazione->keepalive_massimo;
            // The session is appended, so the tree must hold exactly `indice` sessions for it to
            // land at that index: index 1 needs one session already there. On failure it is
            // dropped without entering the tree.
            if (!s->sessione || a.sessioni.size() != indice || !configura(s->sessione, s->fd, hop, *configurazione))
                return Esito<ChiaveServer>(ErroreSsh::connessione("impostazione della sessione SSH non riuscita"));
            // Non-blocking mode makes ssh_connect return SSH_AGAIN when it would wait, instead of
            // holding up the driver's other work.
            ssh_set_blocking(s->sessione, 0);
            a.sessioni.push_back(std::move(s));
        }
        SessioneLib& s = *a.sessioni[indice];
        // Tested before ssh_connect, so an expired handshake gets the time-out message and no
        // further attempt.
        if (scaduto)
            return Esito<ChiaveServer>(
                ErroreSsh::connessione(hop.host + ":" + std::to_string(hop.porta) + " non completa la stretta di mano"));
        const int r = ssh_connect(s.sessione);
        if (r == SSH_AGAIN) return std::nullopt;
        if (r != SSH_OK) return Esito<ChiaveServer>(ErroreSsh::connessione(ssh_get_error(s.sessione)));
        // An error here does not return at once: the event setup below still runs, and the caller
        // receives the error in `chiave`.
        auto chiave = chiave_del_server(s.sessione);
        s.evento = ssh_event_new();
        if (!s.evento || ssh_event_add_session(s.evento, s.sessione) != SSH_OK)
            return Esito<ChiaveServer>(ErroreSsh::connessione("ciclo di eventi SSH non disponibile"));
        // The handshake has just ended, so the time of the last received data starts from now and
        // not from the session's creation.
        s.ultimo_ricevuto = std::chrono::steady_clock::now();
        s.occupata = false;
        return chiave;
    }
};

// One authentication attempt sequence for the hop's material; the answer is final (no retry after a refusal).
struct Autentica {
    std::size_t indice;
    Autenticazione materiale;
    std::string rifiuto;  // "{utente}@{host}"
    std::chrono::milliseconds limite_firma{};
    // Used by the agent path alone: 0 until the "none" request has its answer, 1 from then on.
    int fase = 0;
    // Kept across steps, because a publickey request that answered SSH_AUTH_AGAIN must be repeated
    // with the same key.
    ChiaveLib chiave{};
    std::unique_ptr<ProxyAgent> proxy{};
    std::size_t offerte = 0;
    // Index of the identity on offer, always compared with `offerte`, the number the proxy holds.
    std::size_t prossima = 0;
    std::unique_ptr<PassoAutenticazione> esterna{};  // a key file or an outside signer

    // Every finished attempt passes through here, whatever its outcome, so the session is marked
    // free and the helpers are destroyed exactly when the step stops being repeated.
    std::optional<EsitoVuoto> fine(SessioneLib& s, EsitoVuoto esito) {
        s.occupata = false;
        proxy.reset();
        esterna.reset();
        return esito;
    }

    // Maps a final libssh answer: accepted, refused (partial success too), or a protocol failure.
    std::optional<EsitoVuoto> esito_di(SessioneLib& s, int r) {
        // Not final: occupata and the helpers stay as they are for the next step.
        if (r == SSH_AUTH_AGAIN) return std::nullopt;
        if (r == SSH_AUTH_SUCCESS) return fine(s, riuscito());
        if (r == SSH_AUTH_ERROR) return fine(s, ErroreSsh::connessione(ssh_get_error(s.sessione)));
        return fine(s, ErroreSsh::accesso_negato(rifiuto));
    }

    std::optional<EsitoVuoto> password(SessioneLib& s, AutPassword& p) {
        // libssh needs a null-terminated string, so a copy is made for each step. It goes to
        // cancella before the answer is looked at, so no return path skips that.
        std::string testo(p.password.testo());
        const int r = ssh_userauth_password(s.sessione, nullptr, testo.c_str());
        cancella(testo);
        return esito_di(s, r);
    }

    std::optional<EsitoVuoto> chiave_pem(SessioneLib& s, AutChiavePem& k) {
        // Decoded on the first step only; repeated steps reuse the key, and a decoding error ends
        // the attempt before any request is sent.
        if (!chiave) {
            auto decodificata = chiave_per_libssh(k.pem, k.passphrase);
            if (!decodificata) return fine(s, decodificata.errore());
            chiave = std::move(*decodificata);
        }
        // libssh picks the RSA signature hash from the server's "server-sig-algs" by itself.
        return esito_di(s, ssh_userauth_publickey(s.sessione, nullptr, chiave.get()));
    }

    // Here an empty result means the agent is ready and the caller may go on, unlike in the step
    // functions, where it means "call again".
    std::optional<EsitoVuoto> prepara_agent(SessioneLib& s) {
        // getenv returns null when the variable is unset; an empty path is passed on in that case.
        const char* sock = std::getenv("SSH_AUTH_SOCK");
        auto client = ClientAgent::connetti(sock ? sock : "");
        if (!client) return fine(s, client.errore());
        auto lista = client->identita();
        if (!lista) return fine(s, lista.errore());
        if (lista->empty()) return fine(s, ErroreSsh::agent(agent_vuoto));
        std::vector<IdentitaAgent> semplici;
        // Certificate identities are left out, so three identities of which one is a certificate
        // leave two to offer. An agent holding only certificates ends as access denied, while an
        // agent holding nothing gets its own message above.
        for (auto& id : *lista)
            if (!id.certificato) semplici.push_back(std::move(id));
        if (semplici.empty()) return fine(s, ErroreSsh::accesso_negato(rifiuto));
        // Counted before the vector is moved into the proxy.
        offerte = semplici.size();
        proxy = std::make_unique<ProxyAgent>(std::move(*client), std::move(semplici));
        const int fd = proxy->fd_per_libssh();
        if (fd < 0 || ssh_set_agent_socket(s.sessione, fd) != SSH_OK)
            return fine(s, ErroreSsh::agent("collegamento all'agent non riuscito"));
        // The first identity must be chosen before the first ssh_userauth_agent call, which
        // follows in the same step.
        proxy->scegli(0);
        return std::nullopt;
    }

    std::optional<EsitoVuoto> agent(SessioneLib& s) {
        // The "none" request comes first and may already be accepted. Any other final answer
        // except an error leads to the agent setup, so the agent is not contacted until the server
        // has asked for more.
        if (fase == 0) {
            const int r = ssh_userauth_none(s.sessione, nullptr);
            if (r == SSH_AUTH_AGAIN) return std::nullopt;
            if (r == SSH_AUTH_SUCCESS) return fine(s, riuscito());
            if (r == SSH_AUTH_ERROR) return fine(s, ErroreSsh::connessione(ssh_get_error(s.sessione)));
            fase = 1;
            if (auto esito = prepara_agent(s)) return esito;
        }
        // One identity at a time: the proxy shows libssh only the chosen one.
        const int r = ssh_userauth_agent(s.sessione, nullptr);
        if (r == SSH_AUTH_AGAIN) return std::nullopt;
        if (r == SSH_AUTH_SUCCESS) return fine(s, riuscito());
        // An error on a session that is still connected counts as a refusal of this identity
        // alone, and the next one is tried. Only a lost connection ends the sequence here.
        if (r == SSH_AUTH_ERROR && !ssh_is_connected(s.sessione))
            return fine(s, ErroreSsh::connessione(ssh_get_error(s.sessione)));
        // With two identities, refusing the first makes prossima 1 and selects the second;
        // refusing that makes it 2, and access is denied. The empty return below lets the driver
        // call again for the next offer.
        if (++prossima >= offerte) return fine(s, ErroreSsh::accesso_negato(rifiuto));
        proxy->scegli(prossima);
        return std::nullopt;
    }

    // Runs one step of the method the material calls for. The session at `indice` must already be
    // in the tree, and the deadline flag is ignored.
    std::optional<EsitoVuoto> operator()(Albero& a, bool) {
        SessioneLib& s = *a.sessioni[indice];
        s.occupata = true;
        if (auto* p = std::get_if<AutPassword>(&materiale)) return password(s, *p);
        if (auto* k = std::get_if<AutChiavePem>(&materiale)) return chiave_pem(s, *k);
        if (std::holds_alternative<AutAgent>(materiale)) return agent(s);
        // Built once and kept, since its progress has to survive between steps; `fine` destroys it
        // with the outcome.
        if (!esterna) esterna = autenticazione_esterna(materiale, rifiuto, limite_firma);
        if (auto esito = esterna->passo(s)) return fine(s, std::move(*esito));
        return std::nullopt;
    }
};

}  // namespace

asio::awaitable<EsitoVuoto> apri_salto(const std::shared_ptr<Driver>& driver, std::size_t indice, Descrittore& stream,
                                       Salto& hop, HostNoti& host_noti, bool salto,
                                       const Scadenze& scadenze) {
    // One deadline covers both the handshake and the host-key verdict, so time spent on the first
    // is taken from the second.
    const auto scadenza = std::chrono::steady_clock::now() + scadenze.stretta_di_mano;
    const auto note = host_noti.chiavi_note(hop.host, hop.porta);
    std::vector<std::string> tipi;
    // The types of the keys already known for this host must reach the configuration before the
    // handshake, because that is where the host-key algorithm is agreed.
    for (const auto& n : note) tipi.push_back(n.tipo);
    // Operations are built as named values: g++ 12 mishandles temporaries inside a co_await expression.
    auto configurazione = std::make_shared<ConfigurazioneClient>(*configurazione_client(tipi));
    // Set on this hop's own copy, so the object configurazione_client returned is unchanged.
    configurazione->keepalive_intervallo = scadenze.keepalive;
    // AutAgent{} only fills the field: the real authentication material stays in `hop` until the
    // host key has been accepted.
    Stretta stretta{indice, std::make_shared<Descrittore>(std::move(stream)),
                    Salto{hop.host, hop.porta, hop.nome_utente, AutAgent{}, hop.accettata}, std::move(configurazione)};
    auto chiave = co_await driver->esegui<Esito<ChiaveServer>>(std::move(stretta), scadenza);
    if (!chiave) co_return chiave.errore();
    const HopDaVerificare da_verificare{hop.host, hop.porta, hop.accettata, salto};
    auto verdetto = verifica_host(da_verificare, host_noti, *chiave);
    if (!verdetto) co_return verdetto.errore();
    // The verdict is reached outside the driver's step, which cannot time it, so the deadline is
    // tested again before any authentication starts.
    if (std::chrono::steady_clock::now() >= scadenza)
        co_return ErroreSsh::connessione(hop.host + ":" + std::to_string(hop.porta) + " non completa la stretta di mano");
    // Moves the material out of `hop`, so the caller cannot use the same hop for another attempt.
    // The "user@host" text goes into the refusal messages.
    Autentica autentica{indice, std::move(hop.autenticazione), hop.nome_utente + "@" + hop.host, scadenze.firma};
    // The handshake deadline is not passed on, so it does not limit the authentication.
    auto autenticato = co_await driver->esegui<EsitoVuoto>(std::move(autentica));
    co_return autenticato;
}

}  // namespace tessivar::ssh::interno
