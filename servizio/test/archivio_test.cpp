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

}  // namespace
}  // namespace tessivar::servizio
