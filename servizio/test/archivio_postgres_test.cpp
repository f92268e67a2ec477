// The PostgreSQL store (the engine under Archivio, which throws where Archivio answers results) against Debian's
// PostgreSQL server, started here on a private socket, with its backends ended under it the way an administrator or
// a failover does (pg_terminate_backend): the operation under way may fail, the next one gets a healthy connection,
// and the listening connection comes back.
#include "servizio/archivio_motore.hpp"
#include "prove/attendi.hpp"
#include "prove/processo.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

namespace tessivar::servizio {
namespace {

using namespace std::chrono_literals;

constexpr const char* script = TESSIVAR_SCRIPT_POSTGRES;

// One server in a temporary folder of its own, stopped at the end.
class Postgres {
public:
    Postgres() {
        std::filesystem::permissions(cartella_.percorso(), std::filesystem::perms::owner_all |
                                                               std::filesystem::perms::group_read |
                                                               std::filesystem::perms::group_exec |
                                                               std::filesystem::perms::others_read |
                                                               std::filesystem::perms::others_exec);
        info_ = prove::esegui({"bash", "-c", "source \"$0\" && postgres_avvia \"$1\" && printf %s \"$POSTGRES_CONNINFO\"",
                               script, dati()});
    }
    ~Postgres() {
        try {
            prove::esegui({"bash", "-c", "source \"$0\" && postgres_dir=$1 && postgres_ferma", script, dati()});
        } catch (const std::exception&) {
            // The folder goes anyway; a server left behind dies with its socket folder's removal.
        }
    }
    const std::string& info() const { return info_; }

    // The single value of `sql`, run on a connection of the test's own.
    std::string valore(const std::string& sql) const {
        std::unique_ptr<PGconn, decltype(&PQfinish)> c(PQconnectdb(info_.c_str()), &PQfinish);
        if (PQstatus(c.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(c.get()));
        std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(c.get(), sql.c_str()), &PQclear);
        if (PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) != 1) {
            throw std::runtime_error(sql + ": " + PQerrorMessage(c.get()));
        }
        return PQgetvalue(r.get(), 0, 0);
    }
    // The other client backends of the database that `dove` selects from pg_stat_activity.
    int backend(const std::string& dove) const {
        return std::stoi(valore("SELECT count(*) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND "
                                "backend_type = 'client backend' AND (" + dove + ")"));
    }
    // Ends them, and waits until they are gone.
    void termina(const std::string& dove) const {
        valore("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND "
               "backend_type = 'client backend' AND (" + dove + ")");
        ASSERT_TRUE(prove::attendi_che([&] { return backend(dove) == 0; }));
    }

private:
    std::string dati() const { return (cartella_ / "pg").string(); }
    prove::CartellaTemporanea cartella_;
    std::string info_;
};

// One server for the whole file (each start costs seconds); each test has an account of its own.
const Postgres& server() {
    static Postgres pg;
    return pg;
}

const std::string del_pool = "query NOT LIKE 'LISTEN%'";

TEST(ArchivioPostgres, BackendFinitiMentreAttendono) {
    const auto& pg = server();
    auto archivio = apri_postgres(pg.info());
    auto id = archivio->registra_dispositivo("attesa", "portatile", "linux", 1);
    ASSERT_TRUE(id);
    // Several connections in the pool: operations side by side.
    std::vector<std::future<bool>> insieme;
    for (int i = 0; i < 6; ++i) {
        insieme.push_back(std::async(std::launch::async, [&] { return archivio->dispositivo_attivo("attesa", *id); }));
    }
    for (auto& f : insieme) EXPECT_TRUE(f.get());
    ASSERT_GT(pg.backend(del_pool), 0);
    for (int giro = 0; giro < 2; ++giro) {
        pg.termina(del_pool);
        // Every pooled connection is dead now: the next operations must not be handed one.
        for (int i = 0; i < 8; ++i) {
            bool attivo = false;
            EXPECT_NO_THROW(attivo = archivio->dispositivo_attivo("attesa", *id)) << "giro " << giro << ", " << i;
            EXPECT_TRUE(attivo);
        }
    }
}

TEST(ArchivioPostgres, BackendFinitoDentroUnaTransazione) {
    const auto& pg = server();
    auto archivio = apri_postgres(pg.info());
    ASSERT_TRUE(archivio->registra_dispositivo("transazione", "portatile", "linux", 1));
    // The account's row held by another client, so that the operation waits inside its transaction.
    std::unique_ptr<PGconn, decltype(&PQfinish)> altro(PQconnectdb(pg.info().c_str()), &PQfinish);
    ASSERT_EQ(PQstatus(altro.get()), CONNECTION_OK);
    PQclear(PQexec(altro.get(), "BEGIN"));
    std::unique_ptr<PGresult, decltype(&PQclear)> r(
        PQexec(altro.get(), "SELECT 1 FROM conti WHERE conto = 'transazione' FOR UPDATE"), &PQclear);
    ASSERT_EQ(PQntuples(r.get()), 1);
    auto in_corso = std::async(std::launch::async, [&] { return archivio->crea_buste("transazione", "{\"buste\":1}"); });
    const std::string in_attesa = "wait_event_type = 'Lock' AND " + del_pool;
    ASSERT_TRUE(prove::attendi_che([&] { return pg.backend(in_attesa) == 1; }));
    pg.termina(in_attesa);
    EXPECT_THROW(in_corso.get(), ErroreArchivio);
    PQclear(PQexec(altro.get(), "ROLLBACK"));

    auto [esito, etag] = archivio->crea_buste("transazione", "{\"buste\":2}");
    EXPECT_EQ(esito, EsitoCreazione::creata);
    auto buste = archivio->leggi_buste("transazione");
    ASSERT_TRUE(buste);
    EXPECT_EQ(buste->testo, "{\"buste\":2}");
    EXPECT_EQ(pg.valore("SELECT count(*) FROM pg_stat_activity WHERE state LIKE 'idle in transaction%'"), "0")
        << "a transaction left open";
}

TEST(ArchivioPostgres, AscoltoRipresoDopoLaFine) {
    const auto& pg = server();
    auto archivio = apri_postgres(pg.info());
    std::atomic<int> revoche{0};
    archivio->ascolta([&](const Annuncio& a) {
        if (a.tipo == Annuncio::Tipo::revoca) ++revoche;
    });
    const std::string ascolto = "query LIKE 'LISTEN%' AND state = 'idle'";
    auto revoca_una = [&] {
        auto id = archivio->registra_dispositivo("ascolto", "portatile", "linux", 1);
        ASSERT_TRUE(id);
        ASSERT_TRUE(archivio->revoca_dispositivo("ascolto", *id, 2));
    };
    ASSERT_TRUE(prove::attendi_che([&] { return pg.backend(ascolto) == 1; }));
    revoca_una();
    ASSERT_TRUE(prove::attendi_che([&] { return revoche.load() == 1; }));

    pg.termina(ascolto);
    ASSERT_TRUE(prove::attendi_che([&] { return pg.backend(ascolto) == 1; }, 60s)) << "no new listening connection";
    revoca_una();
    EXPECT_TRUE(prove::attendi_che([&] { return revoche.load() == 2; }, 60s)) << "the announcement did not come";
}

}  // namespace
}  // namespace tessivar::servizio
