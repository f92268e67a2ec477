// SQLite storage: one file in WAL mode; reads on a small pool of connections (one per blocking thread at a time),
// snapshots read in one read transaction; every write on one connection of its own, in BEGIN IMMEDIATE.
#include "servizio/archivio_motore.hpp"

#include <sqlite3.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string_view>
#include <type_traits>

namespace tessivar::servizio {
namespace {

constexpr int attesa_blocco_ms = 10000;  // a writer waits this long for another one before failing

// The texts of records and indexes lie in tables keyed by rowid, their primary key an index of its own that holds the
// keys alone: in a table WITHOUT ROWID every row lies whole in the b-tree, inner pages included, so that a lookup
// passing a large row reads all of it, and one account's large records made every account's writes crawl.
constexpr const char* colonne_record =
    "conto TEXT NOT NULL, doc_id TEXT NOT NULL, testo TEXT NOT NULL, PRIMARY KEY(conto, doc_id)";
constexpr const char* colonne_indici =
    "conto TEXT NOT NULL, contatore INTEGER NOT NULL, testo TEXT NOT NULL, PRIMARY KEY(conto, contatore)";

// The limits an account starts with come from the constants that the body cap is derived from too.
std::string schema() {
    return R"(
CREATE TABLE IF NOT EXISTS conti(
  conto TEXT PRIMARY KEY,
  buste TEXT, etag TEXT,
  contatore INTEGER NOT NULL DEFAULT 0, indice TEXT,
  usati INTEGER NOT NULL DEFAULT 0,
  limite_dispositivi INTEGER NOT NULL DEFAULT )" + std::to_string(limite_dispositivi_iniziale) + R"(,
  quota INTEGER NOT NULL DEFAULT )" + std::to_string(quota_iniziale) + R"();
CREATE TABLE IF NOT EXISTS dispositivi(
  id TEXT PRIMARY KEY, conto TEXT NOT NULL, nome TEXT NOT NULL, piattaforma TEXT NOT NULL,
  creato_ms INTEGER NOT NULL, revocato_ms INTEGER);
CREATE INDEX IF NOT EXISTS dispositivi_conto ON dispositivi(conto);
CREATE TABLE IF NOT EXISTS record()" + std::string(colonne_record) + R"();
CREATE TABLE IF NOT EXISTS indici()" + std::string(colonne_indici) + R"();
)";
}

class Connessione {
public:
    explicit Connessione(const std::string& percorso) {
        if (sqlite3_open_v2(percorso.c_str(), &db_,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
            std::string motivo = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            throw ErroreArchivio("sqlite open: " + motivo);
        }
        sqlite3_busy_timeout(db_, attesa_blocco_ms);
        try {
            esegui("PRAGMA journal_mode=WAL");
            // A commit is in the WAL file before it is answered, so a killed server loses nothing it confirmed.
            esegui("PRAGMA synchronous=NORMAL");
        } catch (...) {
            sqlite3_close(db_);  // no destructor runs for an object whose constructor threw
            throw;
        }
    }
    ~Connessione() {
        for (auto& [_, s] : preparate_) sqlite3_finalize(s);
        sqlite3_close(db_);
    }
    Connessione(const Connessione&) = delete;
    Connessione& operator=(const Connessione&) = delete;

    void esegui(const char* sql) {
        char* errore = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &errore) != SQLITE_OK) {
            std::string motivo = errore ? errore : "?";
            sqlite3_free(errore);
            throw ErroreArchivio("sqlite: " + motivo);
        }
    }

    // A prepared statement, reset and with its bindings cleared.
    sqlite3_stmt* istruzione(const char* sql) {
        auto& s = preparate_[sql];
        if (!s && sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
            throw ErroreArchivio(std::string("sqlite prepare: ") + sqlite3_errmsg(db_));
        }
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        return s;
    }
    void controlla(int codice) const {
        if (codice != SQLITE_OK && codice != SQLITE_ROW && codice != SQLITE_DONE) {
            throw ErroreArchivio(std::string("sqlite: ") + sqlite3_errmsg(db_));
        }
    }
    sqlite3* db() const { return db_; }

private:
    sqlite3* db_ = nullptr;
    std::map<const char*, sqlite3_stmt*> preparate_;
};

// One statement run with text and integer arguments.
class Passo {
public:
    Passo(Connessione& c, const char* sql) : c_(c), s_(c.istruzione(sql)) {}
    ~Passo() { sqlite3_reset(s_); }
    Passo& testo(std::string_view v) {
        c_.controlla(sqlite3_bind_text(s_, ++n_, v.data(), static_cast<int>(v.size()), SQLITE_STATIC));
        return *this;
    }
    Passo& intero(std::int64_t v) {
        c_.controlla(sqlite3_bind_int64(s_, ++n_, v));
        return *this;
    }
    bool riga() {
        int r = sqlite3_step(s_);
        c_.controlla(r);
        return r == SQLITE_ROW;
    }
    void fine() { (void)riga(); }
    std::int64_t intero_di(int colonna) const { return sqlite3_column_int64(s_, colonna); }
    bool nullo(int colonna) const { return sqlite3_column_type(s_, colonna) == SQLITE_NULL; }
    std::string testo_di(int colonna) const {
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, colonna));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, colonna))) : std::string();
    }

private:
    Connessione& c_;
    sqlite3_stmt* s_;
    int n_ = 0;
};

// A transaction that rolls back unless committed. Its BEGIN and COMMIT are kept prepared like the other
// statements: parsed once per connection, not once per transaction.
class Transazione {
public:
    Transazione(Connessione& c, bool scrive) : c_(c) { Passo(c_, scrive ? "BEGIN IMMEDIATE" : "BEGIN").fine(); }
    ~Transazione() {
        if (!chiusa_) sqlite3_exec(c_.db(), "ROLLBACK", nullptr, nullptr, nullptr);  // nothing to do on failure
    }
    void conferma() {
        Passo(c_, "COMMIT").fine();
        chiusa_ = true;
    }

private:
    Connessione& c_;
    bool chiusa_ = false;
};

// Files made before keep `record` and `indici` WITHOUT ROWID: each moves once, in a transaction of its own, to the
// table of the schema, its rows as they were. A second server opening the file meanwhile finds it moved already.
void senza_tabelle_senza_rowid(Connessione& c) {
    struct Tabella {
        const char* nome;
        const char* colonne;
        const char* campi;
    };
    const Tabella tabelle[] = {{"record", colonne_record, "conto, doc_id, testo"},
                               {"indici", colonne_indici, "conto, contatore, testo"}};
    for (const auto& [nome, colonne, campi] : tabelle) {
        Transazione t(c, true);
        std::string sql;
        {
            Passo p(c, "SELECT sql FROM sqlite_master WHERE type='table' AND name=?");
            p.testo(nome);
            if (p.riga()) sql = p.testo_di(0);
        }
        if (sql.find("WITHOUT ROWID") == std::string::npos) continue;
        const std::string tabella(nome), nuova = tabella + "_nuova";
        c.esegui(("CREATE TABLE " + nuova + "(" + colonne + ");"
                  "INSERT INTO " + nuova + "(" + campi + ") SELECT " + campi + " FROM " + tabella + ";"
                  "DROP TABLE " + tabella + ";"
                  "ALTER TABLE " + nuova + " RENAME TO " + tabella + ";").c_str());
        t.conferma();
    }
}

std::int64_t come_intero(std::uint64_t v) { return static_cast<std::int64_t>(v); }
std::uint64_t come_naturale(std::int64_t v) { return static_cast<std::uint64_t>(v); }

bool attivo(Connessione& c, const std::string& conto, const std::string& dispositivo) {
    Passo p(c, "SELECT 1 FROM dispositivi WHERE id=? AND conto=? AND revocato_ms IS NULL");
    p.testo(dispositivo).testo(conto);
    return p.riga();
}

class ArchivioSqlite final : public MotoreArchivio {
public:
    explicit ArchivioSqlite(std::string percorso)
        : percorso_(std::move(percorso)), scrittore_(std::make_unique<Connessione>(percorso_)) {
        scrittore_->esegui(schema().c_str());
        senza_tabelle_senza_rowid(*scrittore_);
    }

    void ascolta(Ascoltatore ascoltatore) override {
        std::lock_guard blocco(mutex_);
        ascoltatore_ = std::move(ascoltatore);
    }

    std::optional<BusteServer> leggi_buste(const std::string& conto) override {
        return con([&](Connessione& c) -> std::optional<BusteServer> {
            Passo p(c, "SELECT buste, etag FROM conti WHERE conto=? AND buste IS NOT NULL");
            p.testo(conto);
            if (!p.riga()) return std::nullopt;
            return BusteServer{p.testo_di(0), p.testo_di(1)};
        });
    }

    std::pair<EsitoCreazione, std::string> crea_buste(const std::string& conto, const std::string& testo) override {
        return in_scrittura([&](Connessione& c) -> std::pair<EsitoCreazione, std::string> {
            Transazione t(c, true);
            crea_conto(c, conto);
            Passo p(c, "SELECT buste, etag, quota FROM conti WHERE conto=?");
            p.testo(conto);
            p.riga();
            if (!p.nullo(0)) {
                bool identica = p.testo_di(0) == testo;
                return {identica ? EsitoCreazione::identica : EsitoCreazione::esiste, identica ? p.testo_di(1) : ""};
            }
            if (testo.size() > come_naturale(p.intero_di(2))) return {EsitoCreazione::quota, ""};
            auto etag = nuovo_etag();
            Passo(c, "UPDATE conti SET buste=?, etag=?, contatore=0, indice=NULL, usati=? WHERE conto=?")
                .testo(testo).testo(etag).intero(static_cast<std::int64_t>(testo.size())).testo(conto).fine();
            t.conferma();
            return {EsitoCreazione::creata, etag};
        });
    }

    std::optional<std::string> registra_dispositivo(const std::string& conto, const std::string& nome,
                                                    const std::string& piattaforma, std::int64_t ora_ms) override {
        return in_scrittura([&](Connessione& c) -> std::optional<std::string> {
            Transazione t(c, true);
            crea_conto(c, conto);
            Passo conta(c,
                        "SELECT (SELECT count(*) FROM dispositivi WHERE conto=?1 AND revocato_ms IS NULL), "
                        "limite_dispositivi FROM conti WHERE conto=?1");
            conta.testo(conto);
            conta.riga();
            if (conta.intero_di(0) >= conta.intero_di(1)) return std::nullopt;
            auto id = nuovo_id_dispositivo();
            Passo(c, "INSERT INTO dispositivi(id, conto, nome, piattaforma, creato_ms) VALUES(?,?,?,?,?)")
                .testo(id).testo(conto).testo(nome).testo(piattaforma).intero(ora_ms).fine();
            t.conferma();
            return id;
        });
    }

    std::vector<Dispositivo> dispositivi(const std::string& conto) override {
        return con([&](Connessione& c) {
            std::vector<Dispositivo> elenco;
            Passo p(c,
                    "SELECT id, nome, piattaforma, creato_ms, revocato_ms FROM dispositivi WHERE conto=? "
                    "ORDER BY creato_ms, id");
            p.testo(conto);
            while (p.riga()) {
                Dispositivo d{p.testo_di(0), p.testo_di(1), p.testo_di(2), p.intero_di(3), std::nullopt};
                if (!p.nullo(4)) d.revocato_ms = p.intero_di(4);
                elenco.push_back(std::move(d));
            }
            return elenco;
        });
    }

    bool revoca_dispositivo(const std::string& conto, const std::string& id, std::int64_t ora_ms) override {
        bool trovato = in_scrittura([&](Connessione& c) {
            Transazione t(c, true);
            Passo p(c, "SELECT revocato_ms FROM dispositivi WHERE conto=? AND id=?");
            p.testo(conto).testo(id);
            if (!p.riga()) return false;
            if (p.nullo(0)) {
                Passo(c, "UPDATE dispositivi SET revocato_ms=? WHERE id=?").intero(ora_ms).testo(id).fine();
            }
            t.conferma();
            return true;
        });
        if (trovato) annuncia({Annuncio::Tipo::revoca, conto, 0, id});
        return trovato;
    }

    bool dispositivo_attivo(const std::string& conto, const std::string& id) override {
        return con([&](Connessione& c) { return attivo(c, conto, id); });
    }

    std::optional<std::string> fotografia(const std::string& conto) override {
        return con([&](Connessione& c) -> std::optional<std::string> {
            Lettura lettura(*this, c);
            Transazione t(c, false);
            Passo p(c, "SELECT indice FROM conti WHERE conto=? AND buste IS NOT NULL");
            p.testo(conto);
            if (!p.riga()) return std::nullopt;
            std::optional<std::string> indice;
            if (!p.nullo(0)) indice = p.testo_di(0);
            std::vector<std::string> record;
            Passo r(c, "SELECT testo FROM record WHERE conto=? ORDER BY doc_id");
            r.testo(conto);
            while (r.riga()) record.push_back(r.testo_di(0));
            lettura.controlla();  // the text's assembly, the longest step, is not started for a stopped server
            return testo_fotografia(indice, record);
        });
    }

    EsitoSincronizza sincronizza(const std::string& conto, const Caricamento& carico) override;

    bool cancella_cassaforte(const std::string& conto) override {
        return in_scrittura([&](Connessione& c) {
            Transazione t(c, true);
            Passo p(c, "SELECT 1 FROM conti WHERE conto=? AND buste IS NOT NULL");
            p.testo(conto);
            if (!p.riga()) return false;
            Passo(c, "DELETE FROM record WHERE conto=?").testo(conto).fine();
            Passo(c, "DELETE FROM indici WHERE conto=?").testo(conto).fine();
            Passo(c, "UPDATE conti SET buste=NULL, etag=NULL, contatore=0, indice=NULL, usati=0 WHERE conto=?")
                .testo(conto).fine();
            t.conferma();
            return true;
        });
    }

    bool sostituisci_buste(const std::string& conto, const std::string& testo) override {
        return in_scrittura([&](Connessione& c) {
            Transazione t(c, true);
            Passo p(c, "SELECT length(CAST(buste AS BLOB)) FROM conti WHERE conto=? AND buste IS NOT NULL");
            p.testo(conto);
            if (!p.riga()) return false;
            auto differenza = static_cast<std::int64_t>(testo.size()) - p.intero_di(0);
            Passo(c, "UPDATE conti SET buste=?, etag=?, usati=usati+? WHERE conto=?")
                .testo(testo).testo(nuovo_etag()).intero(differenza).testo(conto).fine();
            t.conferma();
            return true;
        });
    }

    bool riporta_indice(const std::string& conto, std::uint64_t contatore) override {
        return in_scrittura([&](Connessione& c) {
            Transazione t(c, true);
            Passo p(c, "SELECT testo FROM indici WHERE conto=? AND contatore=?");
            p.testo(conto).intero(come_intero(contatore));
            if (!p.riga()) return false;
            Passo(c,
                  "UPDATE conti SET usati=usati+length(CAST(?1 AS BLOB))-coalesce(length(CAST(indice AS BLOB)),0), "
                  "indice=?1, contatore=?2 WHERE conto=?3")
                .testo(p.testo_di(0)).intero(come_intero(contatore)).testo(conto).fine();
            t.conferma();
            return true;
        });
    }

    void imposta_limiti(const std::string& conto, std::optional<std::uint32_t> dispositivi,
                        std::optional<std::uint64_t> quota) override {
        in_scrittura([&](Connessione& c) {
            Transazione t(c, true);
            crea_conto(c, conto);
            if (dispositivi) {
                Passo(c, "UPDATE conti SET limite_dispositivi=? WHERE conto=?").intero(*dispositivi).testo(conto).fine();
            }
            if (quota) Passo(c, "UPDATE conti SET quota=? WHERE conto=?").intero(come_intero(*quota)).testo(conto).fine();
            t.conferma();
            return 0;
        });
    }

    void interrompi_letture() override {
        std::lock_guard blocco(mutex_);
        letture_interrotte_ = true;
        // Safe from any thread while the connection stays open, which its entry in `letture_` guarantees.
        for (auto* l : letture_) {
            l->interrotta_ = true;
            sqlite3_interrupt(l->c_.db());
        }
    }

private:
    // A snapshot read, open to `interrompi_letture` while it runs; declared before its transaction, so that the
    // transaction's end is covered too.
    class Lettura {
    public:
        Lettura(ArchivioSqlite& a, Connessione& c) : a_(a), c_(c) {
            std::lock_guard blocco(a_.mutex_);
            if (a_.letture_interrotte_) throw ErroreArchivio("sqlite: snapshot read stopped at shutdown");
            a_.letture_.push_back(this);
        }
        ~Lettura() {
            std::lock_guard blocco(a_.mutex_);
            std::erase(a_.letture_, this);
        }
        Lettura(const Lettura&) = delete;
        Lettura& operator=(const Lettura&) = delete;
        void controlla() const {
            std::lock_guard blocco(a_.mutex_);
            if (interrotta_) throw ErroreArchivio("sqlite: snapshot read stopped at shutdown");
        }

        ArchivioSqlite& a_;
        Connessione& c_;
        bool interrotta_ = false;  // under the storage's `mutex_`
    };

    std::unique_ptr<Connessione> prendi() {
        {
            std::lock_guard blocco(mutex_);
            if (!libere_.empty()) {
                auto c = std::move(libere_.back());
                libere_.pop_back();
                return c;
            }
        }
        return std::make_unique<Connessione>(percorso_);
    }
    void rendi(std::unique_ptr<Connessione> c) {
        std::lock_guard blocco(mutex_);
        libere_.push_back(std::move(c));
    }
    template <class F>
    std::invoke_result_t<F&, Connessione&> con(F&& f) {
        auto c = prendi();
        auto esito = f(*c);  // a throw drops the connection: its state is unknown
        rendi(std::move(c));
        return esito;
    }
    // Every write of this process runs on one connection, one at a time. Writers queue on a mutex instead of
    // SQLite's busy handler, which sleeps in steps of up to 100 ms and so gives long tails under load (the busy
    // timeout still covers other processes, the operator's). And a connection keeps the pages it has read until
    // another connection writes: with the writes all on one, its cache stays warm from upload to upload, where
    // writes spread over the pool made each of them read its pages again (and allocate them afresh).
    template <class F>
    std::invoke_result_t<F&, Connessione&> in_scrittura(F&& f) {
        std::lock_guard blocco(mutex_scrittura_);
        if (!scrittore_) scrittore_ = std::make_unique<Connessione>(percorso_);
        auto c = std::move(scrittore_);  // a throw drops the connection: its state is unknown
        auto esito = f(*c);
        scrittore_ = std::move(c);
        return esito;
    }
    static void crea_conto(Connessione& c, const std::string& conto) {
        Passo(c, "INSERT OR IGNORE INTO conti(conto) VALUES(?)").testo(conto).fine();
    }
    void annuncia(const Annuncio& a) {
        Ascoltatore copia;
        {
            std::lock_guard blocco(mutex_);
            copia = ascoltatore_;
        }
        if (copia) copia(a);
    }

    std::string percorso_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Connessione>> libere_;  // for reading
    std::vector<Lettura*> letture_;                     // running snapshot reads, under `mutex_`
    bool letture_interrotte_ = false;                   // under `mutex_`
    std::mutex mutex_scrittura_;
    std::unique_ptr<Connessione> scrittore_;  // for writing, under `mutex_scrittura_`
    Ascoltatore ascoltatore_;
};

EsitoSincronizza ArchivioSqlite::sincronizza(const std::string& conto, const Caricamento& carico) {
    using Tipo = EsitoSincronizza::Tipo;
    auto esito = in_scrittura([&](Connessione& c) -> EsitoSincronizza {
        Transazione t(c, true);
        if (!attivo(c, conto, carico.dispositivo)) return {Tipo::dispositivo, 0};
        Passo stato(c,
                    "SELECT contatore, usati, quota, coalesce(length(CAST(indice AS BLOB)),0) FROM conti "
                    "WHERE conto=? AND buste IS NOT NULL");
        stato.testo(conto);
        if (!stato.riga()) return {Tipo::senza_cassaforte, 0};
        auto attuale = come_naturale(stato.intero_di(0));
        if (attuale != carico.contatore_atteso) return {Tipo::conflitto, attuale};
        std::int64_t usati = stato.intero_di(1) - stato.intero_di(3) + static_cast<std::int64_t>(carico.indice.size());
        for (const auto& r : carico.record) {
            Passo vecchio(c, "SELECT length(CAST(testo AS BLOB)) FROM record WHERE conto=? AND doc_id=?");
            vecchio.testo(conto).testo(r.doc_id);
            if (vecchio.riga()) usati -= vecchio.intero_di(0);
            usati += static_cast<std::int64_t>(r.testo.size());
            Passo(c, "INSERT INTO record(conto, doc_id, testo) VALUES(?,?,?) "
                     "ON CONFLICT(conto, doc_id) DO UPDATE SET testo=excluded.testo")
                .testo(conto).testo(r.doc_id).testo(r.testo).fine();
        }
        // The earlier indexes kept beside the new one count against the quota too (`usati` holds the current one).
        Passo conservati(c, "SELECT coalesce(sum(length(CAST(testo AS BLOB))),0) FROM indici "
                            "WHERE conto=? AND contatore>?-? AND contatore<>?");
        conservati.testo(conto).intero(come_intero(carico.contatore)).intero(indici_conservati)
            .intero(come_intero(carico.contatore));
        conservati.riga();
        if (usati + conservati.intero_di(0) > stato.intero_di(2)) return {Tipo::quota, attuale};
        Passo(c, "UPDATE conti SET contatore=?, indice=?, usati=? WHERE conto=?")
            .intero(come_intero(carico.contatore)).testo(carico.indice).intero(usati).testo(conto).fine();
        Passo(c, "INSERT OR REPLACE INTO indici(conto, contatore, testo) VALUES(?,?,?)")
            .testo(conto).intero(come_intero(carico.contatore)).testo(carico.indice).fine();
        if (carico.contatore >= indici_conservati) {
            Passo(c, "DELETE FROM indici WHERE conto=? AND contatore<=?")
                .testo(conto).intero(come_intero(carico.contatore - indici_conservati)).fine();
        }
        t.conferma();
        return {Tipo::fatto, carico.contatore};
    });
    if (esito.tipo == Tipo::fatto) annuncia({Annuncio::Tipo::novita, conto, esito.contatore, {}});
    return esito;
}

}  // namespace

std::unique_ptr<MotoreArchivio> apri_sqlite(const std::string& percorso) { return std::make_unique<ArchivioSqlite>(percorso); }

}  // namespace tessivar::servizio
