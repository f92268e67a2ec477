// The chunking scheme and the error texts of the credential-store adapter, against a real gnome-keyring on a
// private D-Bus session.
#include "nucleo/portachiavi/portachiavi.hpp"
#include "nucleo/test/segreti_privati.hpp"
#include "prove/processo.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <atomic>
#include <random>

namespace tessivar::nucleo {
namespace {

using prova::segreti_privati;

// The same seed gives the same bytes on each run, so a failure can be repeated.
std::vector<std::uint8_t> casuali(std::size_t n, unsigned seme) {
    std::mt19937 g(seme);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(g());
    return v;
}

// The process id and a counter keep names apart between tests that share one keyring, so one
// test's leftovers do not affect another.
std::string nome_unico() {
    static std::atomic<int> n{0};
    return "prova-" + std::to_string(getpid()) + "-" + std::to_string(n++);
}

// Raw entries, seen from outside the adapter.
std::optional<std::string> voce_grezza(const std::string& voce) {
    // Searches by the same two attributes as the adapter but through a separate program, so the
    // checks do not rely on the code under test.
    try {
        return prove::esegui({"secret-tool", "lookup", "servizio", servizio_portachiavi, "voce", voce});
    } catch (const std::exception&) {
        return std::nullopt;  // secret-tool exits 1 when nothing matches
    }
}
void scrivi_grezza(const std::string& voce, const std::string& byte) {
    prove::esegui({"secret-tool", "store", "--label=prova", "servizio", servizio_portachiavi, "voce", voce}, byte);
}
void cancella_grezza(const std::string& voce) {
    prove::esegui({"secret-tool", "clear", "servizio", servizio_portachiavi, "voce", voce});
}

// Uses EXPECT with an early return because ASSERT cannot be used in a function that returns a
// value. A missing value fails here, so an empty result without a failure means a stored value of
// zero bytes.
std::vector<std::uint8_t> letto(const LetturaSegreto& l) {
    EXPECT_TRUE(l) << l.errore().testo;
    if (!l) return {};
    EXPECT_TRUE(*l);
    if (!*l) return {};
    return {(*l)->data(), (*l)->data() + (*l)->size()};
}

ErrorePortachiavi errore(const char* testo) { return {testo}; }

class PortachiaviTest : public ::testing::Test {
protected:
    void SetUp() override { segreti_privati(); }
    // One object serves before and after a keyring restart, since it holds no connection of its
    // own.
    PortachiaviSistema p;
};

TEST_F(PortachiaviTest, ValoriInPezziDaDuemilaByte) {
    struct Caso {
        std::size_t lunghezza;
        std::size_t base;   // bytes of the base entry, count byte included
        std::size_t pezzi;  // chunk count
    };
    // The lengths sit on the edges of the rounding: 0 still needs a base entry, 2000 just fills
    // one piece, 2001 spills one byte into a second, and 510000 is 255 full pieces.
    for (const Caso c : {Caso{0, 1, 1}, Caso{2000, 2001, 1}, Caso{2001, 2001, 2}, Caso{510000, 2001, 255}}) {
        SCOPED_TRACE(c.lunghezza);
        const auto nome = nome_unico();
        const auto valore = casuali(c.lunghezza, static_cast<unsigned>(c.lunghezza));
        ASSERT_TRUE(p.scrivi_segreto(nome, valore));
        EXPECT_EQ(letto(p.leggi_segreto(nome)), valore);
        auto base = voce_grezza(nome);
        ASSERT_TRUE(base);
        EXPECT_EQ(base->size(), c.base);
        // Without the cast a count of 255 would read as -1 where char is signed.
        EXPECT_EQ(static_cast<std::uint8_t>((*base)[0]), c.pezzi);
        if (c.pezzi > 1) {
            // The last numbered entry is one less than the count, because piece 0 is in the base
            // entry.
            EXPECT_TRUE(voce_grezza(nome + "." + std::to_string(c.pezzi - 1)));
        }
        EXPECT_FALSE(voce_grezza(nome + "." + std::to_string(c.pezzi)));
        if (c.lunghezza == 2001) {
            // 2001 - 2000 leaves a single byte, and numbered entries carry no count byte.
            EXPECT_EQ(voce_grezza(nome + ".1")->size(), 1u);
        }
        EXPECT_TRUE(p.cancella_segreto(nome));
        EXPECT_FALSE(voce_grezza(nome));
        EXPECT_FALSE(voce_grezza(nome + ".1"));
    }
}

TEST_F(PortachiaviTest, TroppoGrandeLasciaIlValorePrecedente) {
    const auto nome = nome_unico();
    const auto vecchio = casuali(10, 1);
    ASSERT_TRUE(p.scrivi_segreto(nome, vecchio));
    // One byte over the limit gives 256 pieces. The size check comes before any entry is read or
    // written, so the old value must survive.
    EXPECT_EQ(p.scrivi_segreto(nome, casuali(510001, 2)), EsitoPortachiavi(errore(errore_troppo_grande)));
    EXPECT_EQ(letto(p.leggi_segreto(nome)), vecchio);
    EXPECT_FALSE(voce_grezza(nome + ".1"));
}

TEST_F(PortachiaviTest, RiscritturaPiuCortaCancellaIPezziVecchi) {
    const auto nome = nome_unico();
    // 5000 bytes make three pieces: the base entry, ".1" and ".2".
    ASSERT_TRUE(p.scrivi_segreto(nome, casuali(5000, 3)));
    ASSERT_TRUE(voce_grezza(nome + ".2"));
    const auto nuovo = casuali(32, 4);
    // 32 bytes need only the base entry, so this write has to remove both numbered ones.
    ASSERT_TRUE(p.scrivi_segreto(nome, nuovo));
    EXPECT_EQ(letto(p.leggi_segreto(nome)), nuovo);
    EXPECT_FALSE(voce_grezza(nome + ".1"));
    EXPECT_FALSE(voce_grezza(nome + ".2"));
}

TEST_F(PortachiaviTest, VociAnomale) {
    const auto nome = nome_unico();
    ASSERT_TRUE(p.scrivi_segreto(nome, casuali(5000, 5)));
    // The base entry still announces three pieces, so the read must fail and not return the first
    // 4000 bytes.
    cancella_grezza(nome + ".2");
    auto l = p.leggi_segreto(nome);
    EXPECT_EQ(l, LetturaSegreto(errore(errore_voce_incompleta)));

    // Counts 0 and 1 read as the rest of the base entry; chunks beyond the count are never read.
    for (const char conto : {'\0', '\1'}) {
        const auto n = nome_unico();
        scrivi_grezza(n, std::string(1, conto) + "abc");
        scrivi_grezza(n + ".1", "xyz");
        EXPECT_EQ(letto(p.leggi_segreto(n)), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
    }
    const auto vuota = nome_unico();
    // An entry that exists without a count byte is an error, unlike a name that was never written.
    scrivi_grezza(vuota, "");
    EXPECT_EQ(p.leggi_segreto(vuota), LetturaSegreto(errore(errore_voce_vuota)));
}

TEST_F(PortachiaviTest, NomeMaiScritto) {
    const auto nome = nome_unico();
    auto l = p.leggi_segreto(nome);
    ASSERT_TRUE(l);
    // The read succeeds and holds no value; deleting the same name is a success as well.
    EXPECT_FALSE(*l);
    EXPECT_TRUE(p.cancella_segreto(nome));
}

TEST_F(PortachiaviTest, RaccoltaBloccataNonSembraAssente) {
    const auto nome = nome_unico();
    ASSERT_TRUE(p.scrivi_segreto(nome, casuali(40, 6)));
    {
        GError* err = nullptr;
        SecretService* s = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &err);
        ASSERT_TRUE(s);
        SecretCollection* c =
            secret_collection_for_alias_sync(s, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
        ASSERT_TRUE(c);
        GList* lista = g_list_append(nullptr, c);
        // The call returns how many objects it locked, so 0 would mean that the test had not set
        // up its condition.
        ASSERT_GT(secret_service_lock_sync(s, lista, nullptr, nullptr, &err), 0);
        // Frees the list but not the collection in it, which is released on the next line.
        g_list_free(lista);
        g_object_unref(c);
        g_object_unref(s);
    }
    // The two names take different paths: the stored one is found as a locked item, while the
    // unknown one matches nothing and is caught by the check on the collection.
    for (const auto& n : {nome, nome_unico()}) {
        EXPECT_EQ(p.leggi_segreto(n), LetturaSegreto(errore(errore_bloccato))) << n;
    }
    // The error already comes from reading the old count, before any entry is written.
    EXPECT_EQ(p.scrivi_segreto(nome_unico(), casuali(3, 7)), EsitoPortachiavi(errore(errore_bloccato)));
    EXPECT_EQ(p.cancella_segreto(nome), EsitoPortachiavi(errore(errore_bloccato)));
    prova::riavvia_portachiavi();
    // The value written before the lock must be readable again after the restart.
    EXPECT_EQ(letto(p.leggi_segreto(nome)).size(), 40u);
}

// With no default collection a store answers at once (it waited for D-Bus's 25 s timeout on a prompt); a read
// finds nothing.
TEST_F(PortachiaviTest, SenzaRaccoltaPredefinita) {
    GError* err = nullptr;
    SecretService* s = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
    ASSERT_TRUE(s);
    // Keeps hold of the default collection so that the alias can be set back below for the tests
    // that follow.
    SecretCollection* predefinita =
        secret_collection_for_alias_sync(s, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
    ASSERT_TRUE(predefinita);
    // A null collection clears the alias; the collection itself stays.
    ASSERT_TRUE(secret_service_set_alias_sync(s, "default", nullptr, nullptr, &err)) << err->message;
    // Reading the old count finds nothing and passes, so the error comes from the stricter check
    // made before storing.
    EXPECT_EQ(p.scrivi_segreto(nome_unico(), casuali(3, 9)), EsitoPortachiavi(errore(errore_senza_raccolta)));
    EXPECT_TRUE(p.leggi_segreto(nome_unico()));
    EXPECT_TRUE(secret_service_set_alias_sync(s, "default", predefinita, nullptr, &err));
    g_object_unref(predefinita);
    g_object_unref(s);
    // Works again at once because the alias is looked up on each write.
    EXPECT_TRUE(p.scrivi_segreto(nome_unico(), casuali(3, 10)));
}

TEST_F(PortachiaviTest, SenzaServizioSegreti) {
    segreti_privati().ferma_portachiavi();
    // Drops the service proxy that libsecret shares within the process, so that the next call has
    // to look for the service again.
    secret_service_disconnect();
    auto l = p.leggi_segreto(nome_unico());
    ASSERT_FALSE(l);
    // The words come from the library, so the test asks only that there are some.
    EXPECT_FALSE(l.errore().testo.empty());
    EXPECT_FALSE(p.scrivi_segreto(nome_unico(), casuali(3, 8)));
    prova::riavvia_portachiavi();
    EXPECT_TRUE(p.leggi_segreto(nome_unico()));
}

TEST_F(PortachiaviTest, LavoriBloccanti) {
    runtime::Runtime rt(2, 2);
    auto portachiavi = std::make_shared<PortachiaviSistema>();
    const auto nome = nome_unico();
    // The coroutine uses the test's local variables by reference. This is sound because
    // `futuro.get()` below waits for it to finish before they go out of scope.
    auto futuro = runtime::asio::co_spawn(
        rt.executor(),
        [&]() -> runtime::asio::awaitable<std::size_t> {
            Segreto chiave(32);
            chiave.data()[0] = 7;
            auto scrittura = scrivi_chiave_bloccante(rt.pool_bloccante(), nome, portachiavi, std::move(chiave));
            if (!co_await std::move(scrittura)) co_return 0;
            auto lettura = leggi_segreto_bloccante(rt.pool_bloccante(), nome, portachiavi);
            auto l = co_await std::move(lettura);
            // The value in `l` is a copy of its own, so it can still be checked after the entry is
            // deleted.
            auto cancellazione = cancella_segreto_bloccante(rt.pool_bloccante(), nome, portachiavi);
            (void)co_await std::move(cancellazione);
            // The result shows where a failure lies: 0 for a failed write, 1 for a missing or
            // wrong value, and 32 when the whole key came back.
            co_return l && *l && (*l)->data()[0] == 7 ? (*l)->size() : 1;
        },
        runtime::asio::use_future);
    EXPECT_EQ(futuro.get(), 32u);
    EXPECT_FALSE(voce_grezza(nome));
}

}  // namespace
}  // namespace tessivar::nucleo
