/*
 * Authenticates an SSH session with a key held by an outside signer, by acting as an SSH agent
 * towards libssh. Each authentication step runs libssh's agent login, whose requests cross a
 * socketpair to a thread that offers one key and passes the data to be signed to the signer. The
 * answer may come from any thread through a shared wait object, and its DER signature is repacked
 * in SSH form before libssh gets it. The agent protocol carries only a bare failure, so the reason
 * is stored under the agent's mutex and read back when libssh's call ends without success.
 */
#include "motori/ssh/agent_ssh.hpp"
#include "motori/ssh/autenticazioni.hpp"
#include "motori/ssh/chiave_chip.hpp"
#include "motori/ssh/chiavi_filo.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tessivar::ssh::interno {

namespace {

constexpr std::uint8_t agent_failure = 5;
constexpr std::uint8_t richiesta_identita = 11;
constexpr std::uint8_t risposta_identita = 12;
constexpr std::uint8_t richiesta_firma = 13;
constexpr std::uint8_t risposta_firma = 14;
constexpr std::string_view prefisso_telefono = "chiave del telefono: ";
constexpr std::string_view firma_illeggibile = "firma del chip illeggibile";
constexpr std::string_view chiusa_durante_firma = "connessione chiusa durante la firma";

// Whole seconds print as seconds, anything else as milliseconds: 30000 gives "30 s", 1500 gives
// "1500 ms".
std::string durata(std::chrono::milliseconds limite) {
    if (limite.count() % 1000 == 0) return std::to_string(limite.count() / 1000) + " s";
    return std::to_string(limite.count()) + " ms";
}

ErroreSsh errore_telefono(std::string_view testo) {
    return ErroreSsh::chiave(std::string(prefisso_telefono) + std::string(testo));
}

// One signing in progress: the signer's answer, or the end of the wait.
struct Attesa {
    std::mutex mutex;
    std::condition_variable cambiata;
    // Separate from `esito` because a dropped answer also arrives, with `esito` empty; the flag
    // tells that apart from no answer yet.
    bool arrivata = false;
    bool fermata = false;
    std::optional<EsitoFirma> esito;
};

// An agent of ours on a socketpair that shows libssh the signer's one key and turns each sign request into a call
// of the signer. libssh talks to it synchronously from the driver thread; the answers come from this thread.
class AgentFirma {
public:
    // If the socketpair fails, both descriptors stay -1 and no thread starts; the caller finds out
    // from the negative descriptor.
    AgentFirma(ChiaveChip chiave, std::shared_ptr<FirmatarioEsterno> firmatario, std::chrono::milliseconds limite)
        : chiave_(std::move(chiave)), firmatario_(std::move(firmatario)), limite_(limite) {
        int coppia[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, coppia) != 0) return;
        nostro_ = coppia[0];
        loro_ = coppia[1];
        thread_ = std::thread([this] { servi(); });
    }
    // The order matters: release a pending signing, unblock the thread's socket read, join, and
    // only then close, so the thread never uses a closed or reused descriptor number.
    ~AgentFirma() {
        {
            std::lock_guard lock(mutex_);
            fermato_ = true;
            if (corrente_) {
                std::lock_guard lock_attesa(corrente_->mutex);
                corrente_->fermata = true;
                corrente_->cambiata.notify_all();
            }
        }
        if (nostro_ >= 0) shutdown(nostro_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (nostro_ >= 0) close(nostro_);
        if (loro_ >= 0) close(loro_);
    }
    AgentFirma(const AgentFirma&) = delete;
    AgentFirma& operator=(const AgentFirma&) = delete;

    // The socket end for ssh_set_agent_socket, which libssh then owns. Once only.
    int fd_per_libssh() { return std::exchange(loro_, -1); }

    std::optional<ErroreSsh> errore() {
        std::lock_guard lock(mutex_);
        return errore_;
    }

private:
    void servi() {
        while (auto m = leggi_messaggio(nostro_)) {
            std::vector<std::uint8_t> risposta;
            if ((*m)[0] == richiesta_identita) risposta = identita();
            if ((*m)[0] == richiesta_firma) risposta = firma(*m);
            // Unknown request types and failed signings both end here, so libssh gets a reply to
            // each request read instead of waiting for one.
            if (risposta.empty()) risposta.push_back(agent_failure);
            if (!scrivi_messaggio(nostro_, risposta)) break;
        }
    }

    std::vector<std::uint8_t> identita() const {
        FiloSegreto filo;
        filo.u8(risposta_identita);
        // The number of keys that follow.
        filo.u32(1);
        filo.stringa(chiave_.blob);
        filo.stringa(chiave_.commento);
        return {filo.dati().begin(), filo.dati().end()};
    }

    // SSH2_AGENTC_SIGN_REQUEST: key blob, data, flags. Empty answer: failure, with the reason kept for the hop.
    std::vector<std::uint8_t> firma(const std::vector<std::uint8_t>& richiesta) {
        Lettore l(Byte(richiesta).subspan(1));
        const auto chiave = l.stringa();
        const auto dati = l.stringa();
        // A request for another key fails without a stored reason, so the step falls back to its
        // later checks.
        if (!chiave || !dati || !uguali(*chiave, chiave_.blob)) return {};
        const auto esito = chiedi_al_firmatario(*dati);
        if (!esito) return {};
        // Two levels of strings: the algorithm name and signature body form one blob, which is
        // then wrapped as a single string in the reply.
        FiloSegreto firma;
        firma.stringa("ecdsa-sha2-nistp256");
        firma.stringa(*esito);
        FiloSegreto filo;
        filo.u8(risposta_firma);
        filo.stringa(firma.dati());
        return {filo.dati().begin(), filo.dati().end()};
    }

    void fallisci(ErroreSsh errore) {
        std::lock_guard lock(mutex_);
        errore_ = std::move(errore);
    }

    // The signer's DER answer as an SSH signature body; nothing, with the reason kept, on every failure.
    std::optional<std::vector<std::uint8_t>> chiedi_al_firmatario(Byte dati) {
        // Shared with the callback, so an answer after the time limit still writes to live memory;
        // a fresh object per signing keeps that late answer from passing for the next one's.
        auto attesa = std::make_shared<Attesa>();
        {
            std::lock_guard lock(mutex_);
            // Checked and registered under one lock: the destructor either is seen here or finds
            // `corrente_` to wake, so it never sits out the whole limit.
            if (fermato_) return std::nullopt;
            corrente_ = attesa;
        }
        // The signer keeps its own reference for as long as it works on this signing.
        auto firmatario = firmatario_;
        // No lock is held here, so the signer may answer before returning. The time limit starts
        // only after this call returns, so a signer must not block in it.
        firmatario->firma(std::vector<std::uint8_t>(dati.begin(), dati.end()),
                          RispostaFirma([attesa](std::optional<EsitoFirma> esito) {
                              std::lock_guard lock(attesa->mutex);
                              if (attesa->arrivata) return;
                              attesa->arrivata = true;
                              attesa->esito = std::move(esito);
                              attesa->cambiata.notify_all();
                          }));
        // The wait's own lock is let go before `fallisci` takes the agent's: the destructor takes the two the other
        // way round.
        std::unique_lock lock(attesa->mutex);
        // The predicate covers an answer that came before the wait and spurious wakeups; false
        // means the limit passed with neither flag set.
        const bool finita = attesa->cambiata.wait_for(lock, limite_, [&] { return attesa->arrivata || attesa->fermata; });
        const bool arrivata = attesa->arrivata;
        std::optional<EsitoFirma> esito = std::move(attesa->esito);
        lock.unlock();
        if (!finita) {
            fallisci(errore_telefono("nessuna risposta entro " + durata(limite_)));
            return std::nullopt;
        }
        // Stopped by the destructor: no reason is stored, as the agent is going away.
        if (!arrivata) return std::nullopt;
        if (!esito) {
            fallisci(ErroreSsh::connessione(std::string(chiusa_durante_firma)));
            return std::nullopt;
        }
        if (!*esito) {
            fallisci(errore_telefono(esito->errore()));
            return std::nullopt;
        }
        auto corpo = firma_der_in_ssh(**esito);
        if (!corpo) fallisci(errore_telefono(firma_illeggibile));
        return corpo;
    }

    ChiaveChip chiave_;
    std::shared_ptr<FirmatarioEsterno> firmatario_;
    std::chrono::milliseconds limite_;
    // Guards `fermato_`, `corrente_` and `errore_`. When both locks are needed, this one is taken
    // before the wait's.
    std::mutex mutex_;
    bool fermato_ = false;
    std::shared_ptr<Attesa> corrente_;
    std::optional<ErroreSsh> errore_;
    int nostro_ = -1;
    int loro_ = -1;
    std::thread thread_;
};

class AutenticaFirmaEsterna final : public PassoAutenticazione {
public:
    AutenticaFirmaEsterna(AutFirmaEsterna materiale, std::string rifiuto, std::chrono::milliseconds limite)
        : materiale_(std::move(materiale)), rifiuto_(std::move(rifiuto)), limite_(limite) {}

    // Empty means not finished: call again. The agent is built on the first call and kept, since a
    // retry must continue with the same socket and thread.
    std::optional<EsitoVuoto> passo(SessioneLib& s) override {
        if (!agent_) {
            auto chip = chiave_chip(materiale_.chiave_pubblica);
            if (!chip) return EsitoVuoto(chip.errore());
            if (!materiale_.firmatario) return EsitoVuoto(errore_telefono("nessun firmatario"));
            agent_ = std::make_unique<AgentFirma>(std::move(*chip), materiale_.firmatario, limite_);
            const int fd = agent_->fd_per_libssh();
            if (fd < 0 || ssh_set_agent_socket(s.sessione, fd) != SSH_OK) {
                if (fd >= 0) close(fd);
                return EsitoVuoto(errore_telefono("collegamento al firmatario non riuscito"));
            }
        }
        const int r = ssh_userauth_agent(s.sessione, nullptr);
        if (r == SSH_AUTH_AGAIN) return std::nullopt;
        if (r == SSH_AUTH_SUCCESS) return riuscito();
        // The stored reason goes first because libssh reports a failed signing only as a failed
        // login; after a timeout the user reads about the missing answer, not the generic refusal.
        if (auto errore = agent_->errore()) return EsitoVuoto(std::move(*errore));
        if (!ssh_is_connected(s.sessione)) return EsitoVuoto(ErroreSsh::connessione(std::string(chiusa_durante_firma)));
        return esito_autenticazione(s, r, rifiuto_);
    }

private:
    AutFirmaEsterna materiale_;
    std::string rifiuto_;
    std::chrono::milliseconds limite_;
    std::unique_ptr<AgentFirma> agent_;
};

}  // namespace

std::unique_ptr<PassoAutenticazione> autenticazione_firma_esterna(AutFirmaEsterna materiale, std::string rifiuto,
                                                                  std::chrono::milliseconds limite) {
    return std::make_unique<AutenticaFirmaEsterna>(std::move(materiale), std::move(rifiuto), limite);
}

}  // namespace tessivar::ssh::interno
