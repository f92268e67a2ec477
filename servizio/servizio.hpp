#pragma once
// The sync server's endpoints, free of HTTP plumbing: a request's method, path, the few headers that matter and
// its body in, status, JSON body and etag out. Every call verifies the access token, the account's group, its
// request rate and (except for registering a device) the "X-Dispositivo" header. Calls block on the storage: the
// HTTP layer runs them on its blocking pool.
#include "servizio/archivio.hpp"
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
    std::string corpo;
};

struct Risposta {
    unsigned stato = 200;
    std::string corpo;  // JSON, or empty (204)
    std::string etag;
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

    Risposta gestisci(const Richiesta& richiesta);
    std::variant<Risposta, Abbonato> ammetti_eventi(const Richiesta& richiesta);
    // Checked again once the stream is on the board, so that a revocation in between is not missed.
    bool ancora_attivo(const Abbonato& abbonato);

private:
    struct Chiamante {
        Identita identita;
        std::string dispositivo;
    };
    // What is asked of "X-Dispositivo": nothing, to be there (the storage checks it later), to name an active device.
    enum class ControlloDispositivo { nessuno, presente, attivo };
    std::variant<Risposta, Chiamante> ammetti(const Richiesta& richiesta, ControlloDispositivo serve);
    bool entro_il_limite(const std::string& conto);
    Risposta instrada(const Richiesta& richiesta);

    Risposta leggi_cassaforte(const Chiamante& c);
    Risposta crea_cassaforte(const Chiamante& c, const Richiesta& r);
    Risposta registra_dispositivo(const Chiamante& c, const Richiesta& r);
    Risposta elenco_dispositivi(const Chiamante& c);
    Risposta revoca_dispositivo(const Chiamante& c, const std::string& id);
    Risposta fotografia(const Chiamante& c);
    Risposta sincronizza(const Chiamante& c, const Richiesta& r);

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
