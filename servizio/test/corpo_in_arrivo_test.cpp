// A large body as it arrives: on disk while the disk budget has room, in memory after, its bytes whole either way,
// and what it holds of each budget.
#include "servizio/corpo_in_arrivo.hpp"
#include "servizio/lettura.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace tessivar::servizio {
namespace {

constexpr std::size_t mib = 1 << 20;

// The temporary folder for the case: a fresh one, or one that does not exist.
class Cartella {
public:
    explicit Cartella(bool esiste) {
        auto base = std::filesystem::temp_directory_path() / ("corpo-in-arrivo-" + std::to_string(::getpid()));
        percorso_ = esiste ? base.string() : base.string() + "/manca";
        std::filesystem::create_directories(base);
        prima_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
        ::setenv("TMPDIR", percorso_.c_str(), 1);
    }
    ~Cartella() {
        if (prima_.empty()) ::unsetenv("TMPDIR");
        else ::setenv("TMPDIR", prima_.c_str(), 1);
        std::error_code ignorato;
        std::filesystem::remove_all(std::filesystem::path(percorso_).parent_path() /
                                        ("corpo-in-arrivo-" + std::to_string(::getpid())),
                                    ignorato);
    }

private:
    std::string percorso_, prima_;
};

// `n` bytes of a pattern that shows a byte out of place.
std::string testo(std::size_t n) {
    std::string t(n, '\0');
    for (std::size_t i = 0; i < n; ++i) t[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    return t;
}

// Takes `corpo` in, in pieces of `passo` (64 KiB as the connection reads, or tiny as chunks come); false when room
// was refused.
bool ricevi(CorpoInArrivo& arrivo, const std::string& corpo, std::size_t passo = 64 * 1024) {
    for (std::size_t i = 0; i < corpo.size(); i += passo) {
        auto pezzo = std::string_view(corpo).substr(i, passo);
        if (!arrivo.fai_posto(pezzo.size()) || !arrivo.aggiungi(pezzo)) return false;
    }
    return true;
}

TEST(CorpoInArrivo, TheBodyIsWholeWhereverItWent) {
    struct Caso {
        const char* nome;
        bool cartella;
        std::size_t disco, memoria, corpo;
        bool su_file;         // where it ends
        bool memoria_tenuta;  // whether it holds memory
        std::size_t pezzo = 64 * 1024;
    };
    const Caso casi[] = {
        {"room on disk", true, 64 * mib, 64 * mib, 5 * mib + 17, true, false},
        {"the disk budget runs out half way: it moves to memory", true, 8 * mib, 64 * mib, 9 * mib + 3, false, true},
        {"no folder: memory from the start", false, 64 * mib, 64 * mib, 3 * mib + 1, false, true},
        {"an empty body", true, 64 * mib, 64 * mib, 0, false, false},
        {"tiny chunks on disk, gathered before they are written", true, 64 * mib, 64 * mib, mib + 5, true, false, 7},
        {"tiny chunks that move to memory with some not written yet", true, 1 * mib, 64 * mib, 2 * mib + 5, false,
         true, 13},
    };
    for (const auto& caso : casi) {
        Cartella cartella(caso.cartella);
        Bilanci bilanci(caso.memoria, caso.disco);
        Impegno impegno(bilanci, "a");
        auto corpo = testo(caso.corpo);
        CorpoInArrivo arrivo(impegno, 33 * mib);
        ASSERT_TRUE(ricevi(arrivo, corpo, caso.pezzo)) << caso.nome;
        EXPECT_EQ(arrivo.size(), corpo.size()) << caso.nome;
        if (caso.corpo) {
            EXPECT_EQ(arrivo.su_file(), caso.su_file) << caso.nome;
        }
        EXPECT_EQ(arrivo.memoria_tenuta() > 0, caso.memoria_tenuta) << caso.nome;
        if (arrivo.memoria_tenuta()) {
            EXPECT_GE(arrivo.memoria_tenuta(), corpo.size()) << caso.nome;
        }
        EXPECT_EQ(arrivo.prendi().vista(), corpo) << caso.nome;
        EXPECT_FALSE(arrivo.su_file()) << caso.nome << ": its disk goes back once it is in memory";
    }
}

TEST(CorpoInArrivo, RoomInNeitherBudgetIsRefusedAndComesBackWhenFreed) {
    Cartella cartella(false);
    Bilanci bilanci(16 * mib, 16 * mib);
    Impegno b(bilanci, "b"), c(bilanci, "c"), a(bilanci, "a");
    auto altro = b.prendi(Risorsa::memoria, 8 * mib);  // another account holds half
    auto d_altro = c.prendi(Risorsa::memoria, 6 * mib);
    CorpoInArrivo arrivo(a, 33 * mib);
    auto corpo = testo(4 * mib);
    EXPECT_FALSE(ricevi(arrivo, corpo)) << "room found past the total";
    EXPECT_FALSE(arrivo.guasto()) << "a refusal for room is not a failure: the caller may wait";
    altro.reset();
    CorpoInArrivo dopo(a, 33 * mib);
    EXPECT_TRUE(ricevi(dopo, corpo));
    EXPECT_EQ(dopo.prendi().vista(), corpo);
}

// A body ended for others takes in no more, even a piece it had room for already: its end cancels its read, but
// a read that completed just before would otherwise carry it on to the next, holding its room until its deadline.
TEST(CorpoInArrivo, ABodyEndedForOthersTakesNoMoreOfTheRoomItHas) {
    Cartella cartella(false);
    Bilanci bilanci(4 * mib, 16 * mib);
    int chiusa = 0;
    Impegno a(bilanci, "a", [&] { ++chiusa; });
    Ricezione ricezione(a, 33 * mib);
    boost::asio::io_context io;
    auto passo = [&](std::size_t n) {
        std::optional<bool> preso;
        boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { preso = co_await ricezione.fai_posto(n); },
                              boost::asio::detached);
        io.restart();
        io.run();
        return preso.value();
    };
    ASSERT_TRUE(passo(2 * mib));  // room for 2 MiB, of which 1 comes
    ASSERT_TRUE(ricezione.aggiungi(testo(mib)));
    Impegno b(bilanci, "b"), c(bilanci, "c");
    auto pieno = b.prendi(Risorsa::memoria, mib);
    auto attesa = c.accoda(Risorsa::memoria, 2 * mib, [] {});  // within its share: a, past its own, gives way
    ASSERT_EQ(chiusa, 1);
    EXPECT_FALSE(passo(64 * 1024)) << "a piece within the room it holds is refused once it was ended";
}

TEST(CorpoInArrivo, ABodyLargerThanTheShareIsChargedTheShare) {
    Cartella cartella(false);
    Bilanci bilanci(16 * mib, 16 * mib);
    Impegno a(bilanci, "a"), b(bilanci, "b");
    CorpoInArrivo arrivo(a, 33 * mib);
    auto corpo = testo(12 * mib);
    ASSERT_TRUE(ricevi(arrivo, corpo));
    EXPECT_EQ(arrivo.memoria_tenuta(), 8 * mib);
    EXPECT_FALSE(a.prendi(Risorsa::memoria, 1)) << "past the account's share";
    EXPECT_TRUE(b.prendi(Risorsa::memoria, 8 * mib)) << "the rest is the others'";
    EXPECT_EQ(arrivo.prendi().vista(), corpo);
}

}  // namespace
}  // namespace tessivar::servizio
