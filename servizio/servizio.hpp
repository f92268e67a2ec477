#pragma once
// The sync server's endpoints, free of HTTP plumbing: a request's method, path, the few headers that matter and
// its body in, status, JSON body and etag out. A request is let in on its headers alone, before its body is read:
// path and method known, the access token, the account's group, its request rate, (except for registering a
// device) the "X-Dispositivo" header, and the largest body its path carries. Calls block on the storage: the HTTP
// layer runs them on its blocking pool.
#include "servizio/archivio.hpp"
#include "servizio/blocco.hpp"
#include "servizio/token.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

namespace tessivar::servizio {

inline constexpr std::size_t corpo_massimo = quota_iniziale + (1 << 20);  // one upload of a whole vault fits
inline constexpr std::size_t corpo_buste_massimo = 64 * 1024;              // the envelopes are well under 1 KiB

struct Impostazioni {
    ImpostazioniToken token;
    std::string gruppo;                      // when set, the token's "groups" must hold it (else 403 "gruppo")
    std::int64_t eta_login_massima_s = 900;  // registering or revoking a device needs a sign-in this recent
    double richieste_al_secondo = 200;       // per account and instance, with bursts of twice as many
};

struct Richiesta {
    std::string metodo;
    std::string percorso;  // without the query
    std::string autorizzazione;
    std::optional<std::string> dispositivo;    // "X-Dispositivo"
    std::optional<std::string> if_none_match;  // "If-None-Match"
    Blocco corpo;
};

struct Risposta {
    unsigned stato = 200;
    std::string corpo;  // JSON, or empty (204)
    std::string etag;
};

// A request let in on its headers: who sends it, from which device (when the path names one), and how large a
// body its path takes (larger ones get 413 "corpo" unread).
struct Ammesso {
    Identita identita;
    std::string dispositivo;
    std::size_t corpo_massimo = 0;
};

// An event stream let in: whose it is, and until when its token is valid (Unix seconds).
struct Abbonato {
    std::string conto;
    std::string dispositivo;
    std::int64_t scadenza = 0;
};

class Servizio {
public:
    Servizio(Archivio& archivio, Verificatore& verificatore, Impostazioni impostazioni);

    // On the headers (the body is not read yet): a refusal, or the request let in.
    std::variant<Risposta, Ammesso> ammetti_richiesta(const Richiesta& richiesta);
    // The same check when it needs neither the storage nor the provider, so that it can be made at once on the
    // connection's own thread; none when it needs one of them (a device to look up, a token not verified yet).
    std::optional<std::variant<Risposta, Ammesso>> ammetti_subito(const Richiesta& richiesta);
    // A request without a body: its check and its handling in one call.
    Risposta ammetti_e_gestisci(const Richiesta& richiesta);
    // The request let in, now with its body.
    Risposta gestisci(const Ammesso& ammesso, const Richiesta& richiesta);
    std::variant<Risposta, Abbonato> ammetti_eventi(const Richiesta& richiesta);
    // Checked again once the stream is on the board, so that a revocation in between is not missed.
    bool ancora_attivo(const Abbonato& abbonato);
    // At shutdown, past the drain: the snapshot builds still reading end now (see Archivio::interrompi_letture).
    void interrompi_letture() { archivio_.interrompi_letture(); }

private:
    // What is asked of "X-Dispositivo": nothing, to be there (the storage checks it later), to name an active device.
    enum class ControlloDispositivo { nessuno, presente, attivo };
    // Whether a check may wait on the storage and the provider, or must give up (an empty verdict) where it would.
    enum class Attesa { ammessa, esclusa };
    using Verdetto = std::optional<std::variant<Risposta, Ammesso>>;
    using Ammissione = EsitoArchivio<Verdetto>;
    Ammissione ammetti(const Richiesta& richiesta, ControlloDispositivo serve, Attesa attesa);
    bool entro_il_limite(const std::string& conto);
    Ammissione controlla_intestazioni(const Richiesta& richiesta, Attesa attesa);
    EsitoArchivio<Risposta> instrada(const Ammesso& c, const Richiesta& richiesta);

    EsitoArchivio<Risposta> leggi_cassaforte(const Ammesso& c);
    EsitoArchivio<Risposta> crea_cassaforte(const Ammesso& c, const Richiesta& r);
    EsitoArchivio<Risposta> registra_dispositivo(const Ammesso& c, const Richiesta& r);
    EsitoArchivio<Risposta> elenco_dispositivi(const Ammesso& c);
    EsitoArchivio<Risposta> revoca_dispositivo(const Ammesso& c, const std::string& id);
    EsitoArchivio<Risposta> fotografia(const Ammesso& c);
    EsitoArchivio<Risposta> sincronizza(const Ammesso& c, const Richiesta& r);

    Archivio& archivio_;
    Verificatore& verificatore_;
    Impostazioni impostazioni_;

    struct Secchio {
        double gettoni = 0;
        std::chrono::steady_clock::time_point ultimo;
    };
    std::mutex mutex_secchi_;
    std::unordered_map<std::string, Secchio> secchi_;
};

}  // namespace tessivar::servizio
