/*
 * Decides on and answers the requests of the sync server in two steps. The first looks at the
 * path, method and headers alone and gives either a refusal or an Ammesso, which carries the
 * identity, the device and the largest body allowed; the second, gestisci, takes that Ammesso with
 * the body and runs the endpoint against the storage. Event streams are admitted apart, by
 * ammetti_eventi, and checked again with ancora_attivo. Storage failures travel up as the error
 * side of EsitoArchivio and become a 500 near the top. The rate buckets, behind their own mutex,
 * are the state that requests change here.
 */
#include "servizio/servizio.hpp"

#include "servizio/corpi.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <limits>

namespace tessivar::servizio {
namespace {

constexpr std::string_view prefisso_revoca = "/v1/dispositivi/";
constexpr std::size_t secchi_massimi = 100000;  // past this many accounts, the idle buckets are forgotten

// The code is pasted into the JSON without escaping, so it must be a plain word with no quotes or
// backslashes.
Risposta errore(unsigned stato, std::string_view codice) {
    return {stato, "{\"errore\":\"" + std::string(codice) + "\"}", {}};
}

// A failure of the storage becomes a 500, with the reason on standard error and not in the answer.
Risposta guasto(const Richiesta& r, const GuastoArchivio& g) {
    std::fprintf(stderr, "tessivar-sync: %s %s: %s\n", r.metodo.c_str(), r.percorso.c_str(), g.testo.c_str());
    return errore(500, g.tipo == GuastoArchivio::Tipo::interno ? "interno" : "archivio");
}

// Runs one step of a request's handling; a failure of the storage or anything else becomes a 500.
template <class Esito, class Passo>
Esito senza_eccezioni(const Richiesta& r, Passo&& passo) {
    try {
        // Only a storage failure makes this test false: an empty Verdetto inside a good result
        // passes through as it is.
        auto esito = passo();
        if (!esito) return guasto(r, esito.errore());
        return *std::move(esito);
    } catch (const std::exception& e) {
        return guasto(r, {GuastoArchivio::Tipo::interno, e.what()});
    }
}

// Wall-clock time, because it is compared with times carried by tokens; the rate limit uses the
// steady clock instead.
std::int64_t ora_s() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}
std::int64_t ora_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The token after a "bearer " scheme in any letter case: "BEARER  abc" gives "abc", while "Bearer
// " followed by nothing but spaces gives none. The result is a view into the header, so the header
// must outlive it.
std::optional<std::string_view> token_bearer(std::string_view intestazione) {
    if (intestazione.size() < 7 || !std::equal(intestazione.begin(), intestazione.begin() + 7, "bearer ",
                                               [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
        return std::nullopt;
    }
    auto token = intestazione.substr(7);
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    if (token.empty()) return std::nullopt;
    return token;
}

// An identity without auth_time counts as not recent. With a limit of 300, a login 300 seconds old
// passes and one 301 seconds old does not.
bool login_recente(const Identita& id, std::int64_t massima) {
    return id.auth_time && ora_s() - *id.auth_time <= massima;
}

}  // namespace

Servizio::Servizio(Archivio& archivio, Verificatore& verificatore, Impostazioni impostazioni)
    : archivio_(archivio), verificatore_(verificatore), impostazioni_(std::move(impostazioni)) {}

// A token bucket for each account: it refills at `ritmo` a second, holds at most twice that, and a
// request takes one token. At 5 a second a new account may send 10 requests at once; the 11th is
// refused, and about 0.2 seconds later one more passes. A rate below one half would never fill a
// whole token, so nothing would pass.
bool Servizio::entro_il_limite(const std::string& conto) {
    auto ora = std::chrono::steady_clock::now();
    double ritmo = impostazioni_.richieste_al_secondo;
    std::lock_guard blocco(mutex_secchi_);
    // Drops the buckets of all accounts, so the next request of each starts from a full one. It
    // must come before try_emplace, since clearing later would leave `s` dangling.
    if (secchi_.size() > secchi_massimi) secchi_.clear();
    auto [i, nuovo] = secchi_.try_emplace(conto, Secchio{2 * ritmo, ora});
    auto& s = i->second;
    if (!nuovo) {
        std::chrono::duration<double> passato = ora - s.ultimo;
        s.gettoni = std::min(2 * ritmo, s.gettoni + passato.count() * ritmo);
        // Moved forward on refusals too; the time gone by is already in gettoni, so nothing is
        // lost or counted twice.
        s.ultimo = ora;
    }
    if (s.gettoni < 1) return false;
    s.gettoni -= 1;
    return true;
}

// The checks run from token to group to rate to device, and the first that fails gives the answer.
// An empty Verdetto means that the answer cannot be had without waiting, and comes only with
// Attesa::esclusa.
Servizio::Ammissione Servizio::ammetti(const Richiesta& r, ControlloDispositivo serve, Attesa attesa) {
    bool subito = attesa == Attesa::esclusa;
    // Given up before anything is counted, so that the check made again on the pool counts the request once.
    if (subito && serve == ControlloDispositivo::attivo) return Verdetto{};
    auto token = token_bearer(r.autorizzazione);
    std::optional<Identita> identita;
    if (token) identita = subito ? verificatore_.ricordata(*token, ora_s()) : verificatore_.verifica(*token, ora_s());
    // A token that is not remembered may still be good, so this gives up and leaves the 401 to the
    // check that may wait.
    if (!identita && subito) return Verdetto{};
    if (!identita) return Verdetto{errore(401, "token")};
    // An empty gruppo in the settings turns the group check off.
    if (!impostazioni_.gruppo.empty() &&
        std::find(identita->gruppi.begin(), identita->gruppi.end(), impostazioni_.gruppo) == identita->gruppi.end()) {
        return Verdetto{errore(403, "gruppo")};
    }
    // Counted under the verified subject, so requests refused for their token or group take
    // nothing from any bucket. No path past this point gives up, which keeps a repeated check from
    // counting twice.
    if (!entro_il_limite(identita->soggetto)) return Verdetto{errore(429, "troppe_richieste")};
    // The identity is moved out here: later lines must read c.identita. The body limit stays 0
    // until controlla_intestazioni sets it.
    Ammesso c{std::move(*identita), {}, 0};
    if (serve != ControlloDispositivo::nessuno) {
        // Both `presente` and `attivo` need a device named in the request; only `attivo` asks the
        // storage about it.
        if (!r.dispositivo || r.dispositivo->empty()) return Verdetto{errore(403, "dispositivo")};
        if (serve == ControlloDispositivo::attivo) {
            auto attivo = archivio_.dispositivo_attivo(c.identita.soggetto, *r.dispositivo);
            if (!attivo) return attivo.errore();
            if (!*attivo) return Verdetto{errore(403, "dispositivo")};
        }
        c.dispositivo = *r.dispositivo;
    }
    return Verdetto{std::move(c)};
}

std::variant<Risposta, Ammesso> Servizio::ammetti_richiesta(const Richiesta& r) {
    return senza_eccezioni<std::variant<Risposta, Ammesso>>(r, [&]() -> EsitoArchivio<std::variant<Risposta, Ammesso>> {
        auto esito = controlla_intestazioni(r, Attesa::ammessa);
        if (!esito) return esito.errore();
        return std::move(**esito);  // a check that may wait never gives up
    });
}

// Empty when the caller has to go on to ammetti_richiesta. Endpoints that need an active device
// come back empty; unknown paths, wrong methods, registrations and uploads can be settled here.
std::optional<std::variant<Risposta, Ammesso>> Servizio::ammetti_subito(const Richiesta& r) {
    return senza_eccezioni<Verdetto>(r, [&] { return controlla_intestazioni(r, Attesa::esclusa); });
}

// `a` must come from the admission of this same request, because instrada checks neither the path
// nor the method again.
Risposta Servizio::gestisci(const Ammesso& a, const Richiesta& r) {
    return senza_eccezioni<Risposta>(r, [&] { return instrada(a, r); });
}

Risposta Servizio::ammetti_e_gestisci(const Richiesta& r) {
    auto esito = ammetti_richiesta(r);
    if (auto* rifiuto = std::get_if<Risposta>(&esito)) return std::move(*rifiuto);
    return gestisci(std::get<Ammesso>(esito), r);
}

// Path and method are judged before the token, so an unknown path gets 404 and a wrong method 405
// even without credentials.
Servizio::Ammissione Servizio::controlla_intestazioni(const Richiesta& r, Attesa attesa) {
    const auto& p = r.percorso;
    const auto& m = r.metodo;
    // The prefix alone names no device and gets a 404; "/v1/dispositivi/abc" with DELETE revokes
    // "abc".
    bool revoca = p.starts_with(prefisso_revoca) && p.size() > prefisso_revoca.size();
    bool noto = p == "/v1/cassaforte" || p == "/v1/dispositivi" || p == "/v1/fotografia" || p == "/v1/sincronizza" || revoca;
    if (!noto) return Verdetto{errore(404, "percorso")};
    bool ammesso = (p == "/v1/cassaforte" && (m == "GET" || m == "PUT")) ||
                   (p == "/v1/dispositivi" && (m == "GET" || m == "POST")) || (revoca && m == "DELETE") ||
                   (p == "/v1/fotografia" && m == "GET") || (p == "/v1/sincronizza" && m == "POST");
    if (!ammesso) return Verdetto{errore(405, "metodo")};

    // A device that is registering has no id yet, so none is asked of it.
    bool registrazione = p == "/v1/dispositivi" && m == "POST";
    bool caricamento = p == "/v1/sincronizza";  // checks its device in the upload's own transaction
    auto esito = ammetti(r,
                         registrazione  ? ControlloDispositivo::nessuno
                         : caricamento ? ControlloDispositivo::presente
                                       : ControlloDispositivo::attivo,
                         attesa);
    // Three layers to pass before an Ammesso can be read: a storage failure, a check given up, and
    // a refusal. Each goes back unchanged.
    if (!esito || !*esito || std::holds_alternative<Risposta>(**esito)) return esito;
    auto& c = std::get<Ammesso>(**esito);
    // Adding or revoking a device needs a fresh login, not just a valid token.
    if ((registrazione || revoca) && !login_recente(c.identita, impostazioni_.eta_login_massima_s)) {
        return Verdetto{errore(401, "login_recente")};
    }
    // The 0 is for the GET and DELETE requests: instrada then answers 413 to a body of even one
    // byte.
    c.corpo_massimo = caricamento          ? corpo_massimo
                      : registrazione      ? corpo_dispositivo_massimo
                      : m == "PUT"         ? corpo_buste_massimo
                                           : 0;
    return esito;
}

// Relies on controlla_intestazioni having let through known pairs of path and method only. A new
// endpoint needs a line in both, or it would fall through to sincronizza.
EsitoArchivio<Risposta> Servizio::instrada(const Ammesso& c, const Richiesta& r) {
    const auto& p = r.percorso;
    const auto& m = r.metodo;
    if (r.corpo.size() > c.corpo_massimo) return errore(413, "corpo");
    if (p == "/v1/cassaforte") return m == "GET" ? leggi_cassaforte(c) : crea_cassaforte(c, r);
    if (p == "/v1/dispositivi") return m == "POST" ? registra_dispositivo(c, r) : elenco_dispositivi(c);
    if (p.starts_with(prefisso_revoca)) return revoca_dispositivo(c, p.substr(prefisso_revoca.size()));
    if (p == "/v1/fotografia") return fotografia(c);
    return sincronizza(c, r);
}

// Skips controlla_intestazioni, so the path and method are the caller's concern, but the token,
// group, rate and device checks are the same. Exceptions are not caught here, unlike in the other
// admissions.
std::variant<Risposta, Abbonato> Servizio::ammetti_eventi(const Richiesta& r) {
    auto esito = ammetti(r, ControlloDispositivo::attivo, Attesa::ammessa);
    if (!esito) {
        std::fprintf(stderr, "tessivar-sync: event stream: %s\n", esito.errore().testo.c_str());
        return errore(500, "archivio");
    }
    // The inner optional is read without a test because Attesa::ammessa never gives up.
    if (auto* rifiuto = std::get_if<Risposta>(&**esito)) return std::move(*rifiuto);
    auto& c = std::get<Ammesso>(**esito);
    return Abbonato{c.identita.soggetto, c.dispositivo, c.identita.scadenza};
}

// A storage failure answers false, just as an inactive device does; only standard error tells the
// two apart.
bool Servizio::ancora_attivo(const Abbonato& abbonato) {
    auto attivo = archivio_.dispositivo_attivo(abbonato.conto, abbonato.dispositivo);
    if (!attivo) {
        std::fprintf(stderr, "tessivar-sync: event stream: %s\n", attivo.errore().testo.c_str());
        return false;
    }
    return *attivo;
}

EsitoArchivio<Risposta> Servizio::leggi_cassaforte(const Ammesso& c) {
    auto buste = archivio_.leggi_buste(c.identita.soggetto);
    if (!buste) return buste.errore();
    if (!*buste) return errore(404, "cassaforte");
    return Risposta{200, std::move((*buste)->testo), std::move((*buste)->etag)};
}

EsitoArchivio<Risposta> Servizio::crea_cassaforte(const Ammesso& c, const Richiesta& r) {
    // The header must be "*", which asks for creation only: this endpoint never replaces a vault
    // that exists.
    if (r.if_none_match != "*") return errore(428, "precondizione");
    if (!buste_leggibili(r.corpo)) return errore(400, "richiesta");
    auto creazione = archivio_.crea_buste(c.identita.soggetto, std::string(r.corpo.vista()));
    if (!creazione) return creazione.errore();
    auto& [esito, etag] = *creazione;
    switch (esito) {
        case EsitoCreazione::creata:
        // An identical vault also answers 200, so a client that lost the first answer can send the
        // same PUT again.
        case EsitoCreazione::identica: return Risposta{200, "{}", std::move(etag)};
        case EsitoCreazione::esiste: return errore(412, "esiste");
        // Leaves the switch for the final return. Without a default label, a compiler can warn
        // when a new enumerator is not handled.
        case EsitoCreazione::quota: break;
    }
    return errore(413, "quota");
}

EsitoArchivio<Risposta> Servizio::registra_dispositivo(const Ammesso& c, const Richiesta& r) {
    std::string motivo;
    auto corpo = leggi_corpo_dispositivo(r.corpo, motivo);
    // The reason in `motivo` is neither sent nor logged; the client sees only the code.
    if (!corpo) return errore(400, "richiesta");
    auto id = archivio_.registra_dispositivo(c.identita.soggetto, corpo->nome, corpo->piattaforma, ora_ms());
    if (!id) return id.errore();
    // The outer test is for a storage failure, this one for a storage that worked but gave no id.
    if (!*id) return errore(413, "dispositivi");
    return Risposta{201, nlohmann::json{{"id", **id}}.dump(), {}};
}

EsitoArchivio<Risposta> Servizio::elenco_dispositivi(const Ammesso& c) {
    auto registrati = archivio_.dispositivi(c.identita.soggetto);
    if (!registrati) return registrati.errore();
    auto elenco = nlohmann::json::array();
    for (const auto& d : *registrati) {
        // revocato_ms is present for every device, and null until there is a revocation time.
        nlohmann::json voce = {{"id", d.id}, {"nome", d.nome}, {"piattaforma", d.piattaforma}, {"revocato_ms", nullptr}};
        if (d.revocato_ms) voce["revocato_ms"] = *d.revocato_ms;
        elenco.push_back(std::move(voce));
    }
    // Invalid UTF-8 in a name is replaced: the default handler would throw, and one bad name would
    // turn the whole list into a 500.
    return Risposta{200, elenco.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), {}};
}

EsitoArchivio<Risposta> Servizio::revoca_dispositivo(const Ammesso& c, const std::string& id) {
    auto revocato = archivio_.revoca_dispositivo(c.identita.soggetto, id, ora_ms());
    if (!revocato) return revocato.errore();
    if (!*revocato) return errore(404, "dispositivo");
    return Risposta{204, {}, {}};
}

EsitoArchivio<Risposta> Servizio::fotografia(const Ammesso& c) {
    auto testo = archivio_.fotografia(c.identita.soggetto);
    if (!testo) return testo.errore();
    // An account without a vault has the empty snapshot: its devices learn from it that the vault is gone.
    if (!*testo) return Risposta{200, R"({"indice":null,"record":[]})", {}};
    return Risposta{200, std::move(**testo), {}};
}

EsitoArchivio<Risposta> Servizio::sincronizza(const Ammesso& c, const Richiesta& r) {
    std::string motivo;
    auto corpo = leggi_corpo_sincronizza(r.corpo, motivo);
    // The new index's counter is the one the upload is based on plus one, as a client's round makes it; anything
    // else (a jump to the top of the range would stop every later upload of the account) is refused.
    constexpr auto contatore_massimo = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // An upload based on 41 must carry 42; 41 or 43 is refused. The test against the maximum keeps
    // the new counter within a signed 64-bit integer.
    if (!corpo || corpo->contatore_atteso >= contatore_massimo || corpo->contatore != corpo->contatore_atteso + 1) {
        // A revoked device learns that first, whatever it sent.
        auto attivo = archivio_.dispositivo_attivo(c.identita.soggetto, c.dispositivo);
        if (!attivo) return attivo.errore();
        return *attivo ? errore(400, "richiesta") : errore(403, "dispositivo");
    }
    Caricamento carico;
    carico.record.reserve(corpo->carica.size());
    // Texts are moved, not copied, as uploads can be large; `corpo` must not be read for them
    // afterwards.
    for (auto& rec : corpo->carica) carico.record.push_back({std::move(rec.doc_id), std::move(rec.testo)});
    carico.contatore_atteso = corpo->contatore_atteso;
    carico.contatore = corpo->contatore;
    carico.indice = std::move(corpo->indice);
    // Admission only checked that a device was named, so the storage needs it here to refuse an
    // inactive one.
    carico.dispositivo = c.dispositivo;
    auto caricato = archivio_.sincronizza(c.identita.soggetto, carico);
    if (!caricato) return caricato.errore();
    const auto& esito = *caricato;
    // Both the success and the conflict carry the counter reported by the storage; a success based
    // on 41 that reports 42 answers {"contatore":42}.
    auto con_contatore = [&](unsigned stato, const char* codice) {
        nlohmann::json j = {{"contatore", esito.contatore}};
        if (codice) j["errore"] = codice;
        return Risposta{stato, j.dump(), {}};
    };
    switch (esito.tipo) {
        case EsitoSincronizza::Tipo::fatto: return con_contatore(200, nullptr);
        case EsitoSincronizza::Tipo::conflitto: return con_contatore(409, "contatore");
        case EsitoSincronizza::Tipo::senza_cassaforte: return errore(404, "cassaforte");
        case EsitoSincronizza::Tipo::dispositivo: return errore(403, "dispositivo");
        case EsitoSincronizza::Tipo::quota: break;
    }
    return errore(413, "quota");
}

}  // namespace tessivar::servizio
