// The strict reader's skip of a value it does not want: it accepts and refuses exactly what reading the value
// would, stops at the same place with the same words, and keeps nothing of what it passes over.
#include "motori/cassaforte/lettore_json.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

namespace {
std::atomic<std::size_t> allocazioni{0};  // every operator new of this test program
}  // namespace

void* operator new(std::size_t n) {
    allocazioni.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tessivar::cassaforte {
namespace {

std::string ripeti(const std::string& pezzo, std::size_t volte, const std::string& separatore = ",") {
    std::string testo;
    for (std::size_t i = 0; i < volte; ++i) testo += (i ? separatore : "") + pezzo;
    return testo;
}

struct Esito {
    bool letto = false;
    std::size_t fine = 0;  // where the reader stopped, or the error's column
    std::string errore;
};

template <class F>
Esito prova(const std::string& testo, F&& passo) {
    LettoreJson lettore(testo);
    try {
        passo(lettore);
        return {true, lettore.posizione(), {}};
    } catch (const ErroreJson& e) {
        return {false, e.colonna, e.messaggio};
    }
}

TEST(LettoreJson, SaltareAccettaERifiutaComeLeggere) {
    const std::string casi[] = {
        "null", "true", "false", "0", "-0", "12.5e-3", "1e400", "1e-400", "-", "01", "1.", "1e", "nul", "tru",
        R"("a\"b\\c\/\b\f\n\r\t\u00e9\ud83d\ude00")", R"("\ud83d")", R"("\ude00")", R"("\x")", R"("\u12g4")",
        "\"\xc3\xa9\"", "\"\xc3\"", "\"\xed\xa0\x80\"", "\"\x01\"", "\"senza fine",
        "[]", "[1,2,[3,{}]]", "[1,]", "[,1]", "[1 2]", "[", "{}", R"({"a":1,"a":2})", R"({"a" 1})", R"({1:2})",
        R"({"a":1,})", R"({"a":[{"b":null}],"c":"d"})", "{", R"({"a":)", "x", "",
        std::string(profondita_massima, '[') + std::string(profondita_massima, ']'),
        std::string(profondita_massima + 1, '[') + std::string(profondita_massima + 1, ']'),
        "[" + ripeti(R"({"chiave lunga oltre lo spazio interno \u00e9":"valore lungo oltre lo spazio interno"})", 50) + "]",
    };
    for (const auto& testo : casi) {
        auto letto = prova(testo, [](LettoreJson& l) { (void)l.leggi_valore(); });
        auto saltato = prova(testo, [](LettoreJson& l) { l.salta_valore(); });
        EXPECT_EQ(saltato.letto, letto.letto) << testo;
        EXPECT_EQ(saltato.fine, letto.fine) << testo;
        EXPECT_EQ(saltato.errore, letto.errore) << testo;
    }
}

// Unknown fields come from strangers: a large one must cost no memory to pass over, whatever it holds.
TEST(LettoreJson, SaltareNonAlloca) {
    const std::string casi[] = {
        "[" + ripeti("{}", 1'000'000) + "]",
        "[" + ripeti("[]", 1'000'000) + "]",
        "{" + ripeti(R"("una chiave ben oltre lo spazio interno di una stringa":[null,true,false,-1.5e3])", 100'000) + "}",
        "[" + ripeti(R"("\u00e9\n\ud83d\ude00 un testo ben oltre lo spazio interno di una stringa")", 100'000) + "]",
        std::string(profondita_massima, '[') + std::string(profondita_massima, ']'),
    };
    for (const auto& testo : casi) {
        LettoreJson lettore(testo);
        const auto prima = allocazioni.load();
        lettore.salta_valore();
        EXPECT_EQ(allocazioni.load() - prima, 0u) << testo.substr(0, 80);
        EXPECT_TRUE(lettore.finito());
    }
}

}  // namespace
}  // namespace tessivar::cassaforte
