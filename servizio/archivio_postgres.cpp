// PostgreSQL storage for several server instances behind one address. Each instance keeps a pool of connections;
// an upload locks its account's row (SELECT ... FOR UPDATE) so that exactly one of several uploads with the same
// expected counter commits. Announcements are NOTIFYs sent inside the committing transaction, so they leave only
// when it commits, and one listening connection per instance hands them to that instance's streams.
#include "servizio/archivio.hpp"

#include <libpq-fe.h>
#include <nlohmann/json.hpp>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <cstdio>
#include <mutex>
#include <string_view>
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
constexpr const char* ascolto = "LISTEN tessivar_annunci";
constexpr const char* blocco_schema = "SELECT pg_advisory_xact_lock(7465737369766172)";  // concurrent start-ups

constexpr const char* schema = R"(
SET LOCAL client_min_messages = warning;
CREATE TABLE IF NOT EXISTS conti(
  conto TEXT PRIMARY KEY,
  buste TEXT, etag TEXT,
  contatore BIGINT NOT NULL DEFAULT 0, indice TEXT,
  usati BIGINT NOT NULL DEFAULT 0,
  limite_dispositivi BIGINT NOT NULL DEFAULT 10,
  quota BIGINT NOT NULL DEFAULT 33554432);
CREATE TABLE IF NOT EXISTS dispositivi(
  id TEXT PRIMARY KEY, conto TEXT NOT NULL, nome TEXT NOT NULL, piattaforma TEXT NOT NULL,
  creato_ms BIGINT NOT NULL, revocato_ms BIGINT);
CREATE INDEX IF NOT EXISTS dispositivi_conto ON dispositivi(conto);
CREATE TABLE IF NOT EXISTS record(
  conto TEXT NOT NULL, doc_id TEXT NOT NULL, testo TEXT NOT NULL, PRIMARY KEY(conto, doc_id));
CREATE TABLE IF NOT EXISTS indici(
  conto TEXT NOT NULL, contatore BIGINT NOT NULL, testo TEXT NOT NULL, PRIMARY KEY(conto, contatore));
)";

// One upload in one statement (one round trip, one plan cached by the server): the sending device checked, the
// account's row locked, the counter compared, the records upserted with the bytes they add, the quota checked (an
// exception rolls all of it back), the index replaced and kept among the last ones.
constexpr const char* funzione_sincronizza = R"(
CREATE OR REPLACE FUNCTION tessivar_sincronizza(p_conto text, p_dispositivo text, p_atteso bigint,
    p_contatore bigint, p_indice text, p_record json, p_conservati bigint, OUT o_esito int, OUT o_contatore bigint)
LANGUAGE plpgsql AS $f$
DECLARE
  v_attuale bigint; v_usati bigint; v_quota bigint; v_vecchio bigint; r record;
BEGIN
  PERFORM 1 FROM dispositivi d WHERE d.id = p_dispositivo AND d.conto = p_conto AND d.revocato_ms IS NULL;
  IF NOT FOUND THEN o_esito := 2; o_contatore := 0; RETURN; END IF;
  SELECT c.contatore, c.usati - coalesce(octet_length(c.indice), 0), c.quota INTO v_attuale, v_usati, v_quota
    FROM conti c WHERE c.conto = p_conto AND c.buste IS NOT NULL FOR UPDATE;
  IF NOT FOUND THEN RAISE EXCEPTION 'no vault' USING ERRCODE = 'TS404'; END IF;
  IF v_attuale <> p_atteso THEN o_esito := 1; o_contatore := v_attuale; RETURN; END IF;
  v_usati := v_usati + octet_length(p_indice);
  FOR r IN SELECT e::text AS testo, e->>'doc_id' AS doc_id FROM json_array_elements(p_record) AS e LOOP
    SELECT octet_length(x.testo) INTO v_vecchio FROM record x WHERE x.conto = p_conto AND x.doc_id = r.doc_id;
    v_usati := v_usati + octet_length(r.testo) - coalesce(v_vecchio, 0);
    INSERT INTO record(conto, doc_id, testo) VALUES (p_conto, r.doc_id, r.testo)
      ON CONFLICT (conto, doc_id) DO UPDATE SET testo = excluded.testo;
  END LOOP;
  IF v_usati > v_quota THEN RAISE EXCEPTION 'quota' USING ERRCODE = 'TS413'; END IF;
  UPDATE conti SET contatore = p_contatore, indice = p_indice, usati = v_usati WHERE conto = p_conto;
  INSERT INTO indici(conto, contatore, testo) VALUES (p_conto, p_contatore, p_indice)
    ON CONFLICT (conto, contatore) DO UPDATE SET testo = excluded.testo;
  DELETE FROM indici i WHERE i.conto = p_conto AND i.contatore <= p_contatore - p_conservati;
  o_esito := 0; o_contatore := p_contatore;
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
    std::string sqlstate() const {
        const char* c = PQresultErrorField(r_, PG_DIAG_SQLSTATE);
        return c ? c : "";
    }
    int righe() const { return PQntuples(r_); }
    bool nullo(int riga, int colonna) const { return PQgetisnull(r_, riga, colonna); }
    std::string testo(int riga, int colonna) const {
        return std::string(PQgetvalue(r_, riga, colonna), static_cast<std::size_t>(PQgetlength(r_, riga, colonna)));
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
    // The SQLSTATE of the last failed statement ("P0001" for a RAISE of ours).
    const std::string& ultimo_stato() const { return ultimo_stato_; }
    bool sana() const { return PQstatus(c_) == CONNECTION_OK; }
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
        ultimo_stato_ = e.sqlstate();
        throw ErroreArchivio(std::string("postgresql: ") + PQerrorMessage(c_));
    }

    PGconn* c_;
    std::map<const char*, std::string> preparate_;
    std::string ultimo_stato_;
};

class Transazione {
public:
    Transazione(Connessione& c, const char* inizio = "BEGIN") : c_(c) { c_.semplice(inizio); }
    ~Transazione() {
        if (!chiusa_) PQclear(PQexec(c_.grezza(), "ROLLBACK"));  // a failed rollback leaves a broken connection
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

class ArchivioPostgres final : public Archivio {
public:
    explicit ArchivioPostgres(std::string info) : info_(std::move(info)) {
        con([&](Connessione& c) {
            Transazione t(c);
            c.esegui(blocco_schema);
            c.semplice(schema);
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
            Transazione t(c, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
            auto e = c.esegui("SELECT indice FROM conti WHERE conto=$1 AND buste IS NOT NULL", {conto});
            if (!e.righe()) return std::nullopt;
            std::optional<std::string> indice;
            if (!e.nullo(0, 0)) indice = e.testo(0, 0);
            auto r = c.esegui("SELECT testo FROM record WHERE conto=$1 ORDER BY doc_id COLLATE \"C\"", {conto});
            std::vector<std::string> record;
            record.reserve(static_cast<std::size_t>(r.righe()));
            for (int i = 0; i < r.righe(); ++i) record.push_back(r.testo(i, 0));
            t.conferma();
            return testo_fotografia(indice, record);
        });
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

    // A free connection, or a new one while fewer than `connessioni_massime` are open; else waits for one.
    std::unique_ptr<Connessione> prendi() {
        {
            std::unique_lock blocco(mutex_);
            libera_.wait(blocco, [&] { return !libere_.empty() || aperte_ < connessioni_massime; });
            if (!libere_.empty()) {
                auto c = std::move(libere_.back());
                libere_.pop_back();
                return c;
            }
            ++aperte_;
        }
        try {
            return std::make_unique<Connessione>(info_);
        } catch (...) {
            rendi(nullptr);
            throw;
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

    void ciclo_ascolto();
    bool ascolta_una_connessione();

    std::string info_;
    std::mutex mutex_;
    std::condition_variable libera_;
    std::vector<std::unique_ptr<Connessione>> libere_;
    std::size_t aperte_ = 0;
    Ascoltatore ascoltatore_;
    std::thread ascoltatore_thread_;
    std::atomic<bool> fermo_{false};

    std::mutex mutex_posta_;
    std::condition_variable arrivo_posta_;
    std::vector<std::string> posta_;
    std::thread posta_thread_;
};

EsitoSincronizza ArchivioPostgres::sincronizza(const std::string& conto, const Caricamento& carico) {
    using Tipo = EsitoSincronizza::Tipo;
    std::string record = "[";
    for (const auto& r : carico.record) {
        if (record.size() > 1) record.push_back(',');
        record.append(r.testo);
    }
    record.push_back(']');
    auto annuncio = testo_annuncio({Annuncio::Tipo::novita, conto, carico.contatore, {}});
    return con([&](Connessione& c) -> EsitoSincronizza {
        try {
            auto e = c.esegui("SELECT o_esito, o_contatore FROM tessivar_sincronizza($1,$2,$3,$4,$5,$6,$7)",
                              {conto, carico.dispositivo, numero_u(carico.contatore_atteso),
                               numero_u(carico.contatore), carico.indice, record, numero(indici_conservati)});
            auto contatore = static_cast<std::uint64_t>(e.intero(0, 1));
            if (e.intero(0, 0) == 2) return {Tipo::dispositivo, 0};
            if (e.intero(0, 0) != 0) return {Tipo::conflitto, contatore};
            annuncia(std::move(annuncio));
            return {Tipo::fatto, contatore};
        } catch (const ErroreArchivio&) {
            if (c.ultimo_stato() == "TS404") return {Tipo::senza_cassaforte, 0};
            if (c.ultimo_stato() == "TS413") return {Tipo::quota, carico.contatore_atteso};
            throw;
        }
    });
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
        pollfd p{PQsocket(c.grezza()), POLLIN, 0};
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

std::unique_ptr<Archivio> apri_postgres(const std::string& connessione) {
    return std::make_unique<ArchivioPostgres>(connessione);
}

}  // namespace tessivar::servizio
