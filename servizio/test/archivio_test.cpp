// The storage's seam: what fails below it (an unknown address, a database that cannot be opened, tables taken away
// underneath) comes back as a GuastoArchivio, never as an exception.
#include "servizio/archivio.hpp"

#include "prove/processo.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace tessivar::servizio {
namespace {

using Tipo = GuastoArchivio::Tipo;

TEST(ArchivioSeam, AnUnusableAddressIsAnError) {
    prove::CartellaTemporanea cartella;
    struct Caso {
        std::string indirizzo;
        Tipo tipo;
    };
    const Caso casi[] = {
        {"mysql:db", Tipo::indirizzo},
        {"", Tipo::indirizzo},
        {"sqlite:" + (cartella / "manca" / "sync.db").string(), Tipo::database},
    };
    for (const auto& c : casi) {
        auto archivio = apri_archivio(c.indirizzo);
        ASSERT_FALSE(archivio) << c.indirizzo;
        EXPECT_EQ(archivio.errore().tipo, c.tipo) << c.indirizzo;
        EXPECT_FALSE(archivio.errore().testo.empty()) << c.indirizzo;
    }
}

TEST(ArchivioSeam, ADatabaseBrokenUnderneathAnswersAnError) {
    prove::CartellaTemporanea cartella;
    const auto file = cartella / "sync.db";
    auto archivio = apri_archivio("sqlite:" + file.string());
    ASSERT_TRUE(archivio) << archivio.errore().testo;
    auto creata = (*archivio)->crea_buste("conto", R"({"x":1})");
    ASSERT_TRUE(creata) << creata.errore().testo;
    EXPECT_EQ(creata->first, EsitoCreazione::creata);

    sqlite3* altra = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &altra), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(altra, "DROP TABLE dispositivi; DROP TABLE conti;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(altra);
    auto letta = (*archivio)->leggi_buste("conto");
    ASSERT_FALSE(letta);
    EXPECT_EQ(letta.errore().tipo, Tipo::database);
    auto attivo = (*archivio)->dispositivo_attivo("conto", "d");
    ASSERT_FALSE(attivo);
    EXPECT_EQ(attivo.errore().tipo, Tipo::database);
}

// Every write of a store runs on one connection of its own: a write that failed must not leave it inside a
// transaction, or every later write would fail (or wait) behind it.
TEST(ArchivioSeam, AFailedWriteLeavesTheNextWritesWorking) {
    prove::CartellaTemporanea cartella;
    const auto indirizzo = "sqlite:" + (cartella / "sync.db").string();
    auto archivio = apri_archivio(indirizzo);
    ASSERT_TRUE(archivio) << archivio.errore().testo;
    ASSERT_TRUE((*archivio)->crea_buste("a", R"({"x":1})"));

    sqlite3* altra = nullptr;
    ASSERT_EQ(sqlite3_open((cartella / "sync.db").c_str(), &altra), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(altra, "DROP TABLE conti", nullptr, nullptr, nullptr), SQLITE_OK);
    auto fallita = (*archivio)->crea_buste("b", R"({"x":2})");
    ASSERT_FALSE(fallita);
    EXPECT_EQ(fallita.errore().tipo, Tipo::database);

    // A second store on the file lays the missing table again (as a restarted server would).
    ASSERT_TRUE(apri_archivio(indirizzo));
    for (const char* conto : {"b", "c"}) {
        auto creata = (*archivio)->crea_buste(conto, R"({"x":3})");
        ASSERT_TRUE(creata) << conto << ": " << creata.errore().testo;
        EXPECT_EQ(creata->first, EsitoCreazione::creata) << conto;
    }
    // The writes are committed: another connection sees them.
    sqlite3_stmt* conta = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(altra, "SELECT count(*) FROM conti", -1, &conta, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(conta), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(conta, 0), 2);
    sqlite3_finalize(conta);
    sqlite3_close(altra);
}

// The texts of records and indexes lie in tables keyed by rowid, where a lookup reads the keys alone: files made
// with them WITHOUT ROWID move once, their rows as they were, and a file made now has them so from the start.
TEST(ArchivioSeam, TablesOfTextsAreKeyedByRowidInOldFilesAndNew) {
    prove::CartellaTemporanea cartella;
    auto sql_di = [](sqlite3* db, const char* query) {
        std::string esito;
        sqlite3_exec(db, query, [](void* dove, int n, char** valori, char**) {
            for (int i = 0; i < n; ++i) *static_cast<std::string*>(dove) += std::string(valori[i] ? valori[i] : "") + "|";
            return 0;
        }, &esito, nullptr);
        return esito;
    };
    const char* tabelle = "SELECT name, sql LIKE '%WITHOUT ROWID%' FROM sqlite_master WHERE name IN ('record','indici') "
                          "ORDER BY name";
    const char* righe = "SELECT conto, doc_id, length(testo), substr(testo, 1, 3) FROM record ORDER BY conto, doc_id; "
                        "SELECT conto, contatore, testo FROM indici ORDER BY conto, contatore";
    const auto vecchio = cartella / "vecchio.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(vecchio.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE record(conto TEXT NOT NULL, doc_id TEXT NOT NULL, testo TEXT NOT NULL, "
                           "PRIMARY KEY(conto, doc_id)) WITHOUT ROWID;"
                           "CREATE TABLE indici(conto TEXT NOT NULL, contatore INTEGER NOT NULL, testo TEXT NOT NULL, "
                           "PRIMARY KEY(conto, contatore)) WITHOUT ROWID;"
                           "INSERT INTO record VALUES('a', 'd1', 'uno'), ('a', 'd2', printf('%.*c', 300000, 'x')), "
                           "('b', 'd1', 'tre');"
                           "INSERT INTO indici VALUES('a', 1, 'i1'), ('a', 2, 'i2');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    const auto prima = sql_di(db, righe);
    sqlite3_close(db);
    for (int volta = 0; volta < 2; ++volta) {  // the second opening finds nothing to move
        auto archivio = apri_archivio("sqlite:" + vecchio.string());
        ASSERT_TRUE(archivio) << archivio.errore().testo;
        ASSERT_TRUE((*archivio)->crea_buste("c", R"({"x":1})"));
    }
    ASSERT_EQ(sqlite3_open(vecchio.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sql_di(db, tabelle), "indici|0|record|0|");
    EXPECT_EQ(sql_di(db, righe), prima);
    EXPECT_EQ(prima, "a|d1|3|uno|a|d2|300000|xxx|b|d1|3|tre|a|1|i1|a|2|i2|");
    EXPECT_EQ(sql_di(db, "PRAGMA integrity_check"), "ok|");
    sqlite3_close(db);

    const auto nuovo = cartella / "nuovo.db";
    ASSERT_TRUE(apri_archivio("sqlite:" + nuovo.string()));
    ASSERT_EQ(sqlite3_open(nuovo.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sql_di(db, tabelle), "indici|0|record|0|");
    sqlite3_close(db);
}

}  // namespace
}  // namespace tessivar::servizio
