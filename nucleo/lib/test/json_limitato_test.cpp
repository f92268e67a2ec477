/*
 * Checks the nesting limit on JSON text, both in the bracket counter alone and in the reader that
 * discards text over the limit.
 */
#include "nucleo/lib/json_limitato.hpp"

#include <gtest/gtest.h>

namespace tessivar::nucleo {
namespace {

TEST(JsonLimitato, AnnidamentoContatoFuoriDalleStringhe) {
    // Surplus closing brackets earn no credit: after them, two openers still make depth 2 and
    // exceed a limit of 1. An escaped quote keeps the string open, an escaped backslash does not.
    const struct {
        std::string testo;
        std::size_t massimo;
        bool entro;
    } casi[] = {
        {"[[[]]]", 3, true},
        {"[[[[]]]]", 3, false},
        {R"({"a":{"b":[1]}})", 3, true},
        {R"({"a":{"b":[[1]]}})", 3, false},
        {R"(["[[[[[[", "\"[[[["])", 1, true},
        {R"(["\\", [[]]])", 2, false},
        {"]]]][[", 1, false},
        {"]]]][", 1, true},
    };
    for (const auto& c : casi) EXPECT_EQ(annidamento_entro(c.testo, c.massimo), c.entro) << c.testo;
}

TEST(JsonLimitato, OltreIlLimiteEScartato) {
    EXPECT_TRUE(leggi_json_limitato(std::string(annidamento_massimo + 1, '[') + std::string(annidamento_massimo + 1, ']'))
                    .is_discarded());
    EXPECT_EQ(leggi_json_limitato(std::string(annidamento_massimo, '[') + std::string(annidamento_massimo, ']')).size(), 1u);
    EXPECT_TRUE(leggi_json_limitato("{").is_discarded());
}

}  // namespace
}  // namespace tessivar::nucleo
