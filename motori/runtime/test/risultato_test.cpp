// Risultato: built from either side, the error side picked by fallisce where the two could convert, move-only values
// moved out whole, and a read of the missing side refused.
#include "motori/runtime/risultato.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>

namespace tessivar::runtime {
namespace {

enum class Guasto { Rete, Disco };

TEST(Risultato, DaUnLatoODallAltro) {
    Risultato<std::string, Guasto> buono = std::string("dati");
    ASSERT_TRUE(buono);
    EXPECT_TRUE(buono.ha_valore());
    EXPECT_EQ(*buono, "dati");
    EXPECT_EQ(buono->size(), 4u);
    EXPECT_THROW((void)buono.errore(), std::bad_variant_access);

    Risultato<std::string, Guasto> guasto = Guasto::Disco;
    ASSERT_FALSE(guasto);
    EXPECT_EQ(guasto.errore(), Guasto::Disco);
    EXPECT_THROW((void)*guasto, std::bad_variant_access);

    EXPECT_NE(buono, guasto);
    EXPECT_EQ(guasto, (Risultato<std::string, Guasto>(Guasto::Disco)));

    Risultato<std::string, Guasto> predefinito;
    EXPECT_TRUE(predefinito);
    EXPECT_EQ(*predefinito, "");
}

TEST(Risultato, FallisceSceglieLErroreQuandoITipiSiConvertono) {
    // A string error beside a value a string converts to: only fallisce says which side is meant.
    struct Testo {
        Testo(std::string s) : s(std::move(s)) {}
        std::string s;
    };
    Risultato<Testo, std::string> r = fallisce(std::string("rifiutato"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.errore(), "rifiutato");
    Risultato<Testo, std::string> v(Testo(std::string("ok")));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->s, "ok");

    Risultato<Vuoto, std::string> fatto = Vuoto{};
    EXPECT_TRUE(fatto);
    Risultato<Vuoto, std::string> no = fallisce("guasto");
    EXPECT_EQ(no.errore(), "guasto");
}

TEST(Risultato, UnValoreSoloSpostabileEsceIntero) {
    Risultato<std::unique_ptr<int>, Guasto> r = std::make_unique<int>(7);
    ASSERT_TRUE(r);
    std::unique_ptr<int> preso = *std::move(r);
    ASSERT_NE(preso, nullptr);
    EXPECT_EQ(*preso, 7);

    Risultato<std::unique_ptr<int>, Guasto> spostato = std::make_unique<int>(9);
    Risultato<std::unique_ptr<int>, Guasto> altro = std::move(spostato);
    ASSERT_TRUE(altro);
    EXPECT_EQ(**altro, 9);
    static_assert(!std::is_copy_constructible_v<Risultato<std::unique_ptr<int>, Guasto>>);
}

}  // namespace
}  // namespace tessivar::runtime
