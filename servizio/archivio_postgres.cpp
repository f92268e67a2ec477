// PostgreSQL storage for several server instances behind one address. Each instance keeps a pool of connections.
// Uploads go to the database in groups, each group one statement and one commit; an upload locks its account's row
// (SELECT ... FOR UPDATE) so that exactly one of several uploads with the same expected counter commits.
// Announcements leave after the commit as NOTIFYs, and one listening connection per instance hands them to that
// instance's streams.
#include "motori/runtime/utf8.hpp"
#include "servizio/archivio_motore.hpp"

#include <libpq-fe.h>
#include <nlohmann/json.hpp>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <thread>
#include <utility>

namespace tessivar::servizio {
namespace {

constexpr const char* canale = "tessivar_annunci";
constexpr std::chrono::milliseconds raccolta_posta{5};  // announcements gathered into one notification
// Connections per instance, beside the listening and announcing ones. The database does the most uploads per core
// with a few busy backends per core (with two instances and 32 each, its CPU time per upload grew by a third);
// the blocking pool has more threads, and those beyond this wait for a free connection.
constexpr std::size_t connessioni_massime = 16;
// Upload groups under way at once per instance, and the uploads one group takes at most. A group runs on one
// backend, so this is the share of the database's cores an instance keeps busy with uploads; with two groups each
// one gathers what arrives while the other runs, and the database spent about 130 us of CPU per upload against
// 180 us with eight groups (one instance then does a little less alone, two instances do more together).
constexpr std::size_t gruppi_paralleli = 2;
constexpr std::size_t gruppo_massimo = 64;
constexpr const char* ascolto = "LISTEN tessivar_annunci";
constexpr const char* blocco_schema = "SELECT pg_advisory_xact_lock(7465737369766172)";  // concurrent start-ups

// The limits an account starts with come from the constants that the body cap is derived from too.
std::string schema() {
    return R"(
SET LOCAL client_min_messages = warning;
CREATE TABLE IF NOT EXISTS conti(
  conto TEXT PRIMARY KEY,
  buste TEXT, etag TEXT,
  contatore BIGINT NOT NULL DEFAULT 0, indice TEXT,
  usati BIGINT NOT NULL DEFAULT 0,
  limite_dispositivi BIGINT NOT NULL DEFAULT )" + std::to_string(limite_dispositivi_iniziale) + R"(,
  quota BIGINT NOT NULL DEFAULT )" + std::to_string(quota_iniziale) + R"();
CREATE TABLE IF NOT EXISTS dispositivi(
  id TEXT PRIMARY KEY, conto TEXT NOT NULL, nome TEXT NOT NULL, piattaforma TEXT NOT NULL,
  creato_ms BIGINT NOT NULL, revocato_ms BIGINT);
CREATE INDEX IF NOT EXISTS dispositivi_conto ON dispositivi(conto);
CREATE TABLE IF NOT EXISTS record(
  conto TEXT NOT NULL, doc_id TEXT NOT NULL, testo TEXT NOT NULL, PRIMARY KEY(conto, doc_id));
CREATE TABLE IF NOT EXISTS indici(
  conto TEXT NOT NULL, contatore BIGINT NOT NULL, testo TEXT NOT NULL, PRIMARY KEY(conto, contatore));
)";
}

// A group of uploads in one statement and one commit: the cost of a transaction, its round trip and its flush is
// shared by every upload that arrived while the earlier groups were under way. The uploads come sorted by account,
// so that groups of several instances lock the account rows in one order, and each is judged in turn as if alone:
// the sending device checked, the account's row locked, the counter compared, the bytes the records and the index
// add (with the earlier indexes kept) checked against the quota before anything is written (records of one upload have distinct ids), then the
// records upserted, the index replaced and kept among the last ones. A row per upload, in the group's order:
// 0 done, 1 conflict, 2 device, 3 no vault, 4 quota; and the counter held.
constexpr const char* funzione_sincronizza = R"(
DROP FUNCTION IF EXISTS tessivar_sincronizza(text, text, bigint, bigint, text, json, bigint);
CREATE OR REPLACE FUNCTION tessivar_sincronizza_gruppo(p_gruppo json, p_conservati bigint)
    RETURNS TABLE(o_esito int, o_contatore bigint)
LANGUAGE plpgsql AS $f$
DECLARE
  u record; v_attuale bigint; v_usati bigint; v_quota bigint; v_valido boolean;
BEGIN
  FOR u IN SELECT * FROM json_to_recordset(p_gruppo) AS g(conto text, dispositivo text, atteso bigint, nuovo bigint,
      indice text, record json) LOOP
    o_contatore := 0;
    SELECT k.contatore, k.usati - coalesce(octet_length(k.indice), 0), k.quota, EXISTS(SELECT 1 FROM dispositivi z
        WHERE z.id = u.dispositivo AND z.conto = u.conto AND z.revocato_ms IS NULL)
      INTO v_attuale, v_usati, v_quota, v_valido
      FROM conti k WHERE k.conto = u.conto AND k.buste IS NOT NULL FOR UPDATE;
    IF NOT FOUND THEN
      o_esito := CASE WHEN EXISTS(SELECT 1 FROM dispositivi z
        WHERE z.id = u.dispositivo AND z.conto = u.conto AND z.revocato_ms IS NULL) THEN 3 ELSE 2 END;
      RETURN NEXT; CONTINUE;
    END IF;
    IF NOT v_valido THEN o_esito := 2; RETURN NEXT; CONTINUE; END IF;
    o_contatore := v_attuale;
    IF v_attuale <> u.atteso THEN o_esito := 1; RETURN NEXT; CONTINUE; END IF;
    SELECT v_usati + octet_length(u.indice) + coalesce(sum(octet_length(e::text) - coalesce((SELECT octet_length(x.testo)
        FROM record x WHERE x.conto = u.conto AND x.doc_id = e->>'doc_id'), 0)), 0)
      INTO v_usati FROM json_array_elements(u.record) AS e;
    IF v_usati + (SELECT coalesce(sum(octet_length(x.testo)), 0) FROM indici x WHERE x.conto = u.conto
        AND x.contatore > u.nuovo - p_conservati AND x.contatore <> u.nuovo) > v_quota THEN
      o_esito := 4; RETURN NEXT; CONTINUE;
    END IF;
    WITH scritti AS (
        INSERT INTO record(conto, doc_id, testo) SELECT u.conto, e->>'doc_id', e::text FROM json_array_elements(u.record) AS e
          ON CONFLICT (conto, doc_id) DO UPDATE SET testo = excluded.testo),
      aggiornato AS (UPDATE conti SET contatore = u.nuovo, indice = u.indice, usati = v_usati WHERE conto = u.conto),
      scaduti AS (DELETE FROM indici WHERE conto = u.conto AND contatore <= u.nuovo - p_conservati)
    INSERT INTO indici(conto, contatore, testo) VALUES (u.conto, u.nuovo, u.indice)
      ON CONFLICT (conto, contatore) DO UPDATE SET testo = excluded.testo;
    o_esito := 0; o_contatore := u.nuovo; RETURN NEXT;
  END LOOP;
END $f$;
)";

class Esito {
public:
    explicit Esito(PGresult* r) : r_(r) {}
    ~Esito() { PQclear(r_); }
    Esito(const Esito&) = delete;
    Esito& operator=(const Esito&) = delete;
    Esito(Esito&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
    ExecStatusType stato() const { return PQresultStatus(r_); }
    int righe() const { return PQntuples(r_); }
    bool nullo(int riga, int colonna) const { return PQgetisnull(r_, riga, colonna); }
    std::string testo(int riga, int colonna) const {
        return std::string(PQgetvalue(r_, riga, colonna), static_cast<std::size_t>(PQgetlength(r_, riga, colonna)));
    }
    std::string_view vista(int riga, int colonna) const {  // valid while this result lives
        return {PQgetvalue(r_, riga, colonna), static_cast<std::size_t>(PQgetlength(r_, riga, colonna))};
    }
    std::int64_t intero(int riga, int colonna) const { return std::stoll(PQgetvalue(r_, riga, colonna)); }

private:
    PGresult* r_;
};

std::string numero(std::int64_t v) { return std::to_string(v); }
std::string numero_u(std::uint64_t v) { return std::to_string(static_cast<std::int64_t>(v)); }

class Connessione {
public:
    explicit Connessione(const std::string& info) : c_(PQconnectdb(info.c_str())) {
        if (!c_ || PQstatus(c_) != CONNECTION_OK) {
            std::string motivo = c_ ? PQerrorMessage(c_) : "out of memory";
            PQfinish(c_);
            throw ErroreArchivio("postgresql connect: " + motivo);
        }
    }
    ~Connessione() { PQfinish(c_); }
    Connessione(const Connessione&) = delete;
    Connessione& operator=(const Connessione&) = delete;

    // Runs `sql` (a constant: its address names its prepared statement on this connection) with text parameters
    // ($1, $2, ...); anything but a command or rows throws.
    Esito esegui(const char* sql, std::initializer_list<std::string> parametri = {}) {
        std::vector<const char*> valori;
        std::vector<int> lunghezze;
        for (const auto& p : parametri) {
            valori.push_back(p.c_str());
            lunghezze.push_back(static_cast<int>(p.size()));
        }
        Esito e(PQexecPrepared(c_, preparata(sql, static_cast<int>(valori.size())), static_cast<int>(valori.size()),
                               valori.data(), lunghezze.data(), nullptr, 0));
        controlla(e);
        return e;
    }
    // A statement without parameters, not prepared (transaction control, LISTEN, the schema).
    void semplice(const char* sql) { controlla(Esito(PQexec(c_, sql))); }
    // Fit to go back to the pool: connected, outside any transaction, and no rollback of it failed.
    bool sana() const { return !guasta_ && PQstatus(c_) == CONNECTION_OK && PQtransactionStatus(c_) == PQTRANS_IDLE; }
    void guasta() { guasta_ = true; }
    // False when the server has spoken on this idle connection since it was last used: an idle connection is sent
    // nothing but the goodbye of a backend that was ended (an administrator, a restart) and the close after it.
    bool muta() const {
        pollfd p{PQsocket(c_), POLLIN, 0};
        if (p.fd < 0) return false;
        int pronti = poll(&p, 1, 0);
        return pronti == 0 || (pronti < 0 && errno == EINTR);
    }
    PGconn* grezza() const { return c_; }

private:
    const char* preparata(const char* sql, int parametri) {
        auto& nome = preparate_[sql];
        if (nome.empty()) {
            std::string candidato = "t" + std::to_string(preparate_.size());
            controlla(Esito(PQprepare(c_, candidato.c_str(), sql, parametri, nullptr)));
            nome = std::move(candidato);
        }
        return nome.c_str();
    }
    void controlla(const Esito& e) {
        if (e.stato() == PGRES_COMMAND_OK || e.stato() == PGRES_TUPLES_OK) return;
        throw ErroreArchivio(std::string("postgresql: ") + PQerrorMessage(c_));
    }

    PGconn* c_;
    std::map<const char*, std::string> preparate_;
    bool guasta_ = false;
};

class Transazione {
public:
    Transazione(Connessione& c, const char* inizio = "BEGIN") : c_(c) { c_.semplice(inizio); }
    ~Transazione() {
        if (chiusa_) return;
        Esito e(PQexec(c_.grezza(), "ROLLBACK"));
        if (e.stato() != PGRES_COMMAND_OK) c_.guasta();  // its state is unknown: the pool drops it
    }
    void conferma() {
        c_.semplice("COMMIT");
        chiusa_ = true;
    }

private:
    Connessione& c_;
    bool chiusa_ = false;
};

std::string testo_annuncio(const Annuncio& a) {
    nlohmann::json j = {{"t", a.tipo == Annuncio::Tipo::novita ? "n" : "r"}, {"c", a.conto}};
    if (a.tipo == Annuncio::Tipo::novita) j["n"] = a.contatore;
    else j["d"] = a.dispositivo;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Annuncio> leggi_annuncio(const nlohmann::json& j) {
    if (!j.is_object() || !j.contains("t") || !j.contains("c") || !j["c"].is_string()) return std::nullopt;
    Annuncio a;
    a.conto = j["c"].get<std::string>();
    if (j["t"] == "n" && j.contains("n") && j["n"].is_number_unsigned()) {
        a.tipo = Annuncio::Tipo::novita;
        a.contatore = j["n"].get<std::uint64_t>();
        return a;
    }
    if (j["t"] == "r" && j.contains("d") && j["d"].is_string()) {
        a.tipo = Annuncio::Tipo::revoca;
        a.dispositivo = j["d"].get<std::string>();
        return a;
    }
    return std::nullopt;
}

// One notification's payload: an array of announcements (or, from an older instance, one).
std::vector<Annuncio> leggi_annunci(std::string_view testo) {
    auto j = nlohmann::json::parse(testo, nullptr, false);
    std::vector<Annuncio> annunci;
    auto aggiungi = [&](const nlohmann::json& uno) {
        if (auto a = leggi_annuncio(uno)) annunci.push_back(std::move(*a));
    };
    if (j.is_array()) {
        for (const auto& uno : j) aggiungi(uno);
    } else {
        aggiungi(j);
    }
    return annunci;
}

// The announcements as few notification payloads (arrays) as PostgreSQL's 8000-byte payload limit allows.
std::vector<std::string> carichi_annunci(const std::vector<std::string>& lettere) {
    constexpr std::size_t carico_massimo = 7900;
    std::vector<std::string> carichi;
    for (const auto& l : lettere) {
        if (carichi.empty() || carichi.back().size() + l.size() + 2 > carico_massimo) carichi.emplace_back("[");
        auto& c = carichi.back();
        if (c.size() > 1) c.push_back(',');
        c.append(l);
    }
    for (auto& c : carichi) c.push_back(']');
    return carichi;
}

class ArchivioPostgres final : public MotoreArchivio {
public:
    explicit ArchivioPostgres(std::string info) : info_(std::move(info)) {
        con([&](Connessione& c) {
            Transazione t(c);
            c.esegui(blocco_schema);
            c.semplice(schema().c_str());
            c.semplice(funzione_sincronizza);
            t.conferma();
            return 0;
        });
        posta_thread_ = std::thread([this] { ciclo_posta(); });
    }
    ~ArchivioPostgres() override {
        {
            std::lock_guard blocco(mutex_posta_);
            fermo_ = true;
        }
        arrivo_posta_.notify_one();
        if (posta_thread_.joinable()) posta_thread_.join();
        if (ascoltatore_thread_.joinable()) ascoltatore_thread_.join();
    }

    void ascolta(Ascoltatore ascoltatore) override {
        ascoltatore_ = std::move(ascoltatore);
        ascoltatore_thread_ = std::thread([this] { ciclo_ascolto(); });
    }

    std::optional<BusteServer> leggi_buste(const std::string& conto) override {
        return con([&](Connessione& c) -> std::optional<BusteServer> {
            auto e = c.esegui("SELECT buste, etag FROM conti WHERE conto=$1 AND buste IS NOT NULL", {conto});
            if (!e.righe()) return std::nullopt;
            return BusteServer{e.testo(0, 0), e.testo(0, 1)};
        });
    }

    std::pair<EsitoCreazione, std::string> crea_buste(const std::string& conto, const std::string& testo) override {
        return con([&](Connessione& c) -> std::pair<EsitoCreazione, std::string> {
            Transazione t(c);
            auto e = riga_conto(c, conto, "SELECT buste, etag, quota FROM conti WHERE conto=$1 FOR UPDATE");
            if (!e.nullo(0, 0)) {
                bool identica = e.testo(0, 0) == testo;
                return {identica ? EsitoCreazione::identica : EsitoCreazione::esiste, identica ? e.testo(0, 1) : ""};
            }
            if (static_cast<std::int64_t>(testo.size()) > e.intero(0, 2)) return {EsitoCreazione::quota, ""};
            auto etag = nuovo_etag();
            c.esegui("UPDATE conti SET buste=$1, etag=$2, contatore=0, indice=NULL, usati=$3 WHERE conto=$4",
                     {testo, etag, numero(static_cast<std::int64_t>(testo.size())), conto});
            t.conferma();
            return {EsitoCreazione::creata, etag};
        });
    }

    std::optional<std::string> registra_dispositivo(const std::string& conto, const std::string& nome,
                                                    const std::string& piattaforma, std::int64_t ora_ms) override {
        return con([&](Connessione& c) -> std::optional<std::string> {
            Transazione t(c);
            auto e = riga_conto(c, conto, "SELECT limite_dispositivi FROM conti WHERE conto=$1 FOR UPDATE");
            auto attivi = c.esegui("SELECT count(*) FROM dispositivi WHERE conto=$1 AND revocato_ms IS NULL", {conto});
            if (attivi.intero(0, 0) >= e.intero(0, 0)) return std::nullopt;
            auto id = nuovo_id_dispositivo();
            c.esegui("INSERT INTO dispositivi(id, conto, nome, piattaforma, creato_ms) VALUES($1,$2,$3,$4,$5)",
                     {id, conto, nome, piattaforma, numero(ora_ms)});
            t.conferma();
            return id;
        });
    }

    std::vector<Dispositivo> dispositivi(const std::string& conto) override {
        return con([&](Connessione& c) {
            auto e = c.esegui(
                "SELECT id, nome, piattaforma, creato_ms, revocato_ms FROM dispositivi WHERE conto=$1 "
                "ORDER BY creato_ms, id",
                {conto});
            std::vector<Dispositivo> elenco;
            for (int i = 0; i < e.righe(); ++i) {
                Dispositivo d{e.testo(i, 0), e.testo(i, 1), e.testo(i, 2), e.intero(i, 3), std::nullopt};
                if (!e.nullo(i, 4)) d.revocato_ms = e.intero(i, 4);
                elenco.push_back(std::move(d));
            }
            return elenco;
        });
    }

    bool revoca_dispositivo(const std::string& conto, const std::string& id, std::int64_t ora_ms) override {
        return con([&](Connessione& c) {
            Transazione t(c);
            auto e = c.esegui("SELECT revocato_ms FROM dispositivi WHERE conto=$1 AND id=$2 FOR UPDATE", {conto, id});
            if (!e.righe()) return false;
            if (e.nullo(0, 0)) {
                c.esegui("UPDATE dispositivi SET revocato_ms=$1 WHERE id=$2", {numero(ora_ms), id});
            }
            t.conferma();
            annuncia(testo_annuncio({Annuncio::Tipo::revoca, conto, 0, id}));
            return true;
        });
    }

    bool dispositivo_attivo(const std::string& conto, const std::string& id) override {
        return con([&](Connessione& c) {
            return c.esegui("SELECT 1 FROM dispositivi WHERE id=$1 AND conto=$2 AND revocato_ms IS NULL", {id, conto})
                       .righe() > 0;
        });
    }

    std::optional<std::string> fotografia(const std::string& conto) override {
        return con([&](Connessione& c) -> std::optional<std::string> {
            Lettura lettura(*this, c);
            Transazione t(c, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
            auto e = c.esegui("SELECT indice FROM conti WHERE conto=$1 AND buste IS NOT NULL", {conto});
            if (!e.righe()) return std::nullopt;
            std::optional<std::string> indice;
            if (!e.nullo(0, 0)) indice = e.testo(0, 0);
            auto r = c.esegui("SELECT testo FROM record WHERE conto=$1 ORDER BY doc_id COLLATE \"C\"", {conto});
            std::vector<std::string_view> record;  // the result's own bytes: a snapshot's records are not copied twice
            record.reserve(static_cast<std::size_t>(r.righe()));
            for (int i = 0; i < r.righe(); ++i) record.push_back(r.vista(i, 0));
            t.conferma();
            lettura.controlla();  // the text's assembly, the longest step, is not started for a stopped server
            return testo_fotografia_viste(indice, record);
        });
    }

    // A cancel request opens a connection of its own to the server and waits for its answer: sent from a thread of
    // its own, so that a server that stopped answering holds that thread and not the shutdown.
    void interrompi_letture() override {
        std::vector<std::shared_ptr<PGcancel>> annulli;
        {
            std::lock_guard blocco(mutex_);
            letture_interrotte_ = true;
            for (auto* l : letture_) {
                l->annullata = true;
                annulli.push_back(l->annullo);
            }
        }
        if (annulli.empty()) return;
        try {
            std::thread([annulli = std::move(annulli)] {
                for (const auto& a : annulli) {
                    char errore[256];
                    (void)PQcancel(a.get(), errore, sizeof errore);  // a failed cancel leaves the shutdown's deadline
                }
            }).detach();
        } catch (const std::system_error&) {
            // No thread: the reads run to their end, or to the shutdown's deadline.
        }
    }

    EsitoSincronizza sincronizza(const std::string& conto, const Caricamento& carico) override;

    bool cancella_cassaforte(const std::string& conto) override {
        return con([&](Connessione& c) {
            Transazione t(c);
            if (!c.esegui("SELECT 1 FROM conti WHERE conto=$1 AND buste IS NOT NULL FOR UPDATE", {conto}).righe()) {
                return false;
            }
            c.esegui("DELETE FROM record WHERE conto=$1", {conto});
            c.esegui("DELETE FROM indici WHERE conto=$1", {conto});
            c.esegui("UPDATE conti SET buste=NULL, etag=NULL, contatore=0, indice=NULL, usati=0 WHERE conto=$1",
                     {conto});
            t.conferma();
            return true;
        });
    }

    bool sostituisci_buste(const std::string& conto, const std::string& testo) override {
        return con([&](Connessione& c) {
            Transazione t(c);
            auto e = c.esegui("SELECT octet_length(buste) FROM conti WHERE conto=$1 AND buste IS NOT NULL FOR UPDATE",
                              {conto});
            if (!e.righe()) return false;
            auto differenza = static_cast<std::int64_t>(testo.size()) - e.intero(0, 0);
            c.esegui("UPDATE conti SET buste=$1, etag=$2, usati=usati+$3 WHERE conto=$4",
                     {testo, nuovo_etag(), numero(differenza), conto});
            t.conferma();
            return true;
        });
    }

    bool riporta_indice(const std::string& conto, std::uint64_t contatore) override {
        return con([&](Connessione& c) {
            Transazione t(c);
            auto e = c.esegui("SELECT testo FROM indici WHERE conto=$1 AND contatore=$2", {conto, numero_u(contatore)});
            if (!e.righe()) return false;
            c.esegui(
                "UPDATE conti SET usati=usati+octet_length($1::text)-coalesce(octet_length(indice),0), indice=$1, "
                "contatore=$2 WHERE conto=$3",
                {e.testo(0, 0), numero_u(contatore), conto});
            t.conferma();
            return true;
        });
    }

    void imposta_limiti(const std::string& conto, std::optional<std::uint32_t> dispositivi,
                        std::optional<std::uint64_t> quota) override {
        con([&](Connessione& c) {
            Transazione t(c);
            riga_conto(c, conto, "SELECT 1 FROM conti WHERE conto=$1 FOR UPDATE");
            if (dispositivi) {
                c.esegui("UPDATE conti SET limite_dispositivi=$1 WHERE conto=$2", {numero(*dispositivi), conto});
            }
            if (quota) c.esegui("UPDATE conti SET quota=$1 WHERE conto=$2", {numero_u(*quota), conto});
            t.conferma();
            return 0;
        });
    }

private:
    // Announcements leave after their change committed, from one thread per instance that sends whatever has
    // gathered over `raccolta_posta` in one transaction that does not wait for the disk, packed into as few
    // notifications as fit. The server serialises notifying commits on one lock, so a NOTIFY inside each upload
    // would make every upload wait in line through its flush, and a notification per announcement costs every
    // instance's listener a message each (under load most of the database's work per upload with two instances).
    // An announcement lost to a crash right after a commit only delays the clients until the next one.
    void annuncia(std::string annuncio) {
        {
            std::lock_guard blocco(mutex_posta_);
            posta_.push_back(std::move(annuncio));
        }
        arrivo_posta_.notify_one();
    }
    void ciclo_posta();
    void spedisci(std::unique_ptr<Connessione>& c, const std::vector<std::string>& lettere);

    // The account's row, created when missing and locked for the rest of the transaction; `sql` selects from it.
    static Esito riga_conto(Connessione& c, const std::string& conto, const char* sql) {
        c.esegui("INSERT INTO conti(conto) VALUES($1) ON CONFLICT DO NOTHING", {conto});
        return c.esegui(sql, {conto});
    }

    // A snapshot read, open to `interrompi_letture` while it runs; declared before its transaction, so that the
    // transaction's end is covered too. The cancel key is taken here, on the read's own thread. A connection a
    // cancel was sent for never goes back to the pool: the request may reach its server late, and must find no
    // other statement (an upload's commit) there.
    struct Lettura {
        Lettura(ArchivioPostgres& a, Connessione& c)
            : a_(a), c_(c), annullo(PQgetCancel(c.grezza()), PQfreeCancel) {
            if (!annullo) throw ErroreArchivio("postgresql: no cancel key");
            std::lock_guard blocco(a_.mutex_);
            if (a_.letture_interrotte_) throw ErroreArchivio("postgresql: snapshot read stopped at shutdown");
            a_.letture_.push_back(this);
        }
        ~Lettura() {
            std::lock_guard blocco(a_.mutex_);
            std::erase(a_.letture_, this);
            if (annullata) c_.guasta();
        }
        Lettura(const Lettura&) = delete;
        Lettura& operator=(const Lettura&) = delete;
        void controlla() const {
            std::lock_guard blocco(a_.mutex_);
            if (annullata) throw ErroreArchivio("postgresql: snapshot read stopped at shutdown");
        }

        ArchivioPostgres& a_;
        Connessione& c_;
        std::shared_ptr<PGcancel> annullo;
        bool annullata = false;  // under the storage's `mutex_`
    };

    // A free connection the server has not ended meanwhile, or a new one while fewer than `connessioni_massime` are
    // open; else waits for one.
    std::unique_ptr<Connessione> prendi() {
        for (;;) {
            std::unique_ptr<Connessione> c;
            {
                std::unique_lock blocco(mutex_);
                libera_.wait(blocco, [&] { return !libere_.empty() || aperte_ < connessioni_massime; });
                if (!libere_.empty()) {
                    c = std::move(libere_.back());
                    libere_.pop_back();
                } else {
                    ++aperte_;
                }
            }
            if (c && c->muta()) return c;
            if (c) {
                rendi(nullptr);  // its place goes to a new one; it closes here, outside the lock
                continue;
            }
            try {
                return std::make_unique<Connessione>(info_);
            } catch (...) {
                rendi(nullptr);
                throw;
            }
        }
    }
    // Back to the free ones; none (or a broken one) closes its place.
    void rendi(std::unique_ptr<Connessione> c) {
        {
            std::lock_guard blocco(mutex_);
            if (c && c->sana()) libere_.push_back(std::move(c));
            else --aperte_;
        }
        libera_.notify_one();
    }
    template <class F>
    std::invoke_result_t<F&, Connessione&> con(F&& f) {
        auto c = prendi();
        try {
            auto esito = f(*c);
            rendi(std::move(c));
            return esito;
        } catch (...) {
            rendi(nullptr);  // its state is unknown: dropped
            throw;
        }
    }

    // An upload waiting in the queue or in a group; it lives on its caller's stack until `fatto`.
    struct InAttesa {
        InAttesa(const std::string& c, const Caricamento& u) : conto(c), carico(u) {}
        const std::string& conto;
        const Caricamento& carico;
        EsitoSincronizza esito{};
        std::exception_ptr errore;
        bool preso = false;  // in a group
        bool fatto = false;  // answered
        std::condition_variable sveglia;
    };
    void esegui_gruppo(const std::vector<InAttesa*>& gruppo);

    void ciclo_ascolto();
    bool ascolta_una_connessione();

    std::string info_;
    std::mutex mutex_;
    std::condition_variable libera_;
    std::vector<std::unique_ptr<Connessione>> libere_;
    std::size_t aperte_ = 0;
    std::vector<Lettura*> letture_;    // running snapshot reads, under `mutex_`
    bool letture_interrotte_ = false;  // under `mutex_`
    Ascoltatore ascoltatore_;
    std::thread ascoltatore_thread_;
    std::atomic<bool> fermo_{false};

    std::mutex mutex_gruppi_;
    std::deque<InAttesa*> in_attesa_;
    std::size_t gruppi_ = 0;

    std::mutex mutex_posta_;
    std::condition_variable arrivo_posta_;
    std::vector<std::string> posta_;
    std::thread posta_thread_;
};

// An upload joins the queue; while fewer than `gruppi_paralleli` groups are under way its caller takes whatever
// has queued (its own upload among it, or the oldest ones first) and runs it as one group, else it waits to be
// answered by another caller's group, or to be woken to take the next.
EsitoSincronizza ArchivioPostgres::sincronizza(const std::string& conto, const Caricamento& carico) {
    InAttesa mio(conto, carico);
    std::unique_lock blocco(mutex_gruppi_);
    in_attesa_.push_back(&mio);
    while (!mio.fatto) {
        if (!mio.preso && gruppi_ < gruppi_paralleli) {
            std::vector<InAttesa*> gruppo;
            while (!in_attesa_.empty() && gruppo.size() < gruppo_massimo) {
                gruppo.push_back(in_attesa_.front());
                in_attesa_.pop_front();
                gruppo.back()->preso = true;
            }
            ++gruppi_;
            blocco.unlock();
            try {
                esegui_gruppo(gruppo);
            } catch (const std::exception&) {  // out of memory: whatever is unanswered fails
                for (auto* u : gruppo) {
                    if (!u->errore) u->errore = std::current_exception();
                }
            }
            blocco.lock();
            --gruppi_;
            for (auto* u : gruppo) {
                u->fatto = true;
                u->sveglia.notify_one();  // it leaves only after this lock is let go
            }
            if (!in_attesa_.empty()) in_attesa_.front()->sveglia.notify_one();  // it takes the next group
            continue;
        }
        mio.sveglia.wait(blocco);
    }
    if (mio.errore) std::rethrow_exception(mio.errore);
    return mio.esito;
}

namespace {

// One upload as an element of a group: strings as JSON strings, the records as they are.
void scrivi_in_gruppo(std::string& gruppo, const std::string& conto, const Caricamento& carico) {
    auto testo = [](const std::string& t) { return nlohmann::json(t).dump(); };
    if (gruppo.size() > 1) gruppo.push_back(',');
    gruppo += "{\"conto\":" + testo(conto) + ",\"dispositivo\":" + testo(carico.dispositivo) +
              ",\"atteso\":" + numero_u(carico.contatore_atteso) + ",\"nuovo\":" + numero_u(carico.contatore) +
              ",\"indice\":" + testo(carico.indice) + ",\"record\":[";
    // Of several records with one id, the last is what upserts in turn would leave, and it alone counts.
    std::map<std::string_view, const std::string*> ultimi;
    for (const auto& r : carico.record) ultimi[r.doc_id] = &r.testo;
    bool primo = true;
    for (const auto& r : carico.record) {
        if (ultimi.at(r.doc_id) != &r.testo) continue;
        if (!primo) gruppo.push_back(',');
        primo = false;
        gruppo += r.testo;
    }
    gruppo += "]}";
}

}  // namespace

// Answers every upload of the group. Should the group fail as a whole, its uploads are tried one by one, so that one
// upload the database refuses fails alone.
void ArchivioPostgres::esegui_gruppo(const std::vector<InAttesa*>& gruppo) {
    using Tipo = EsitoSincronizza::Tipo;
    std::vector<InAttesa*> ordine = gruppo;
    std::stable_sort(ordine.begin(), ordine.end(), [](const InAttesa* a, const InAttesa* b) { return a->conto < b->conto; });
    std::string gruppo_json = "[";
    std::vector<InAttesa*> inviati;
    for (auto* u : ordine) {
        if (!runtime::utf8_valido(u->carico.dispositivo)) {
            u->esito = {Tipo::dispositivo, 0};  // names no device
            continue;
        }
        try {
            scrivi_in_gruppo(gruppo_json, u->conto, u->carico);
            inviati.push_back(u);
        } catch (const std::exception&) {
            u->errore = std::current_exception();
        }
    }
    gruppo_json.push_back(']');
    if (inviati.empty()) return;
    try {
        con([&](Connessione& c) {
            auto e = c.esegui("SELECT o_esito, o_contatore FROM tessivar_sincronizza_gruppo($1,$2)",
                              {gruppo_json, numero(indici_conservati)});
            if (e.righe() != static_cast<int>(inviati.size())) throw ErroreArchivio("postgresql: a group's answer is short");
            for (std::size_t i = 0; i < inviati.size(); ++i) {
                auto& u = *inviati[i];
                auto contatore = static_cast<std::uint64_t>(e.intero(static_cast<int>(i), 1));
                switch (e.intero(static_cast<int>(i), 0)) {
                    case 0: u.esito = {Tipo::fatto, contatore}; break;
                    case 1: u.esito = {Tipo::conflitto, contatore}; break;
                    case 2: u.esito = {Tipo::dispositivo, 0}; break;
                    case 3: u.esito = {Tipo::senza_cassaforte, 0}; break;
                    default: u.esito = {Tipo::quota, u.carico.contatore_atteso}; break;
                }
            }
            return 0;
        });
    } catch (const std::exception&) {
        if (inviati.size() == 1) {
            inviati.front()->errore = std::current_exception();
            return;
        }
        for (auto* u : inviati) esegui_gruppo({u});
        return;
    }
    for (auto* u : inviati) {
        if (u->esito.tipo == Tipo::fatto) {
            annuncia(testo_annuncio({Annuncio::Tipo::novita, u->conto, u->esito.contatore, {}}));
        }
    }
}

void ArchivioPostgres::ciclo_posta() {
    std::unique_ptr<Connessione> c;
    for (;;) {
        std::vector<std::string> lettere;
        {
            std::unique_lock blocco(mutex_posta_);
            arrivo_posta_.wait(blocco, [&] { return fermo_ || !posta_.empty(); });
            if (posta_.empty()) return;
            arrivo_posta_.wait_for(blocco, raccolta_posta, [&] { return fermo_.load(); });
            lettere.swap(posta_);
        }
        spedisci(c, lettere);
    }
}

void ArchivioPostgres::spedisci(std::unique_ptr<Connessione>& c, const std::vector<std::string>& lettere) {
    nlohmann::json elenco = carichi_annunci(lettere);
    try {
        if (!c || !c->sana()) c = std::make_unique<Connessione>(info_);
        c->semplice("BEGIN; SET LOCAL synchronous_commit TO off");
        c->esegui("SELECT pg_notify('tessivar_annunci', x) FROM json_array_elements_text($1::json) AS x",
                  {elenco.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
        c->semplice("COMMIT");
    } catch (const ErroreArchivio& e) {
        std::fprintf(stderr, "tessivar-sync: announcements: %s\n", e.what());
        c.reset();  // a fresh connection next time
    }
}

void ArchivioPostgres::ciclo_ascolto() {
    while (!fermo_) {
        bool ok = false;
        try {
            ok = ascolta_una_connessione();
        } catch (const ErroreArchivio& e) {
            std::fprintf(stderr, "tessivar-sync: listening for announcements: %s\n", e.what());
        }
        if (!ok && !fermo_) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

// Listens on one connection until it breaks (false) or the storage closes (true).
bool ArchivioPostgres::ascolta_una_connessione() {
    Connessione c(info_);
    c.semplice(ascolto);
    while (!fermo_) {
        int presa = PQsocket(c.grezza());
        if (presa < 0) return false;  // the connection is gone: a new one after a pause
        pollfd p{presa, POLLIN, 0};
        int pronti = poll(&p, 1, 250);  // the stop flag is looked at four times a second
        if (pronti < 0 && errno != EINTR) return false;
        if (pronti <= 0) continue;
        if (!PQconsumeInput(c.grezza())) return false;
        while (PGnotify* n = PQnotifies(c.grezza())) {
            auto annunci = leggi_annunci(n->extra);
            PQfreemem(n);
            for (const auto& a : annunci) {
                if (ascoltatore_) ascoltatore_(a);
            }
        }
    }
    return true;
}

}  // namespace

std::unique_ptr<MotoreArchivio> apri_postgres(const std::string& connessione) {
    return std::make_unique<ArchivioPostgres>(connessione);
}

}  // namespace tessivar::servizio
