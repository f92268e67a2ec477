// The memory budget shared between accounts: its total, one account's share, and the room an account that holds
// nothing is given first.
#include "servizio/quote.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

namespace tessivar::servizio {
namespace {

TEST(Bilancio, BoundsTheTotalAndEachAccountsHalf) {
    Bilancio b(100);
    auto a1 = b.prendi("a", 40);
    ASSERT_TRUE(a1);
    EXPECT_FALSE(b.prendi("a", 20));  // past its half
    auto a2 = b.prendi("a", 10);
    ASSERT_TRUE(a2);
    auto b1 = b.prendi("b", 50);
    ASSERT_TRUE(b1);
    EXPECT_FALSE(b.prendi("c", 1));  // the total is taken
    a1.reset();
    EXPECT_TRUE(b.prendi("c", 40));
    // A request larger than a share is given the share, so that it runs alone.
    Bilancio vuoto(100);
    EXPECT_TRUE(vuoto.prendi("a", 1000));
}

TEST(Bilancio, AnAccountHoldingMemoryYieldsToOneWaitingWithNone) {
    Bilancio b(100);
    auto a1 = b.prendi("a", 30);
    auto b1 = b.prendi("b", 50);
    ASSERT_TRUE(a1 && b1);
    auto attesa = b.aspetta("c");  // c needs 40: it waits
    EXPECT_FALSE(b.prendi("c", 40));
    EXPECT_FALSE(b.prendi("a", 10));  // would fit, but c waits with nothing
    EXPECT_FALSE(b.prendi("b", 1));
    EXPECT_TRUE(b.prendi("d", 10));   // another with nothing is not held back
    a1.reset();
    auto c1 = b.prendi("c", 40);
    ASSERT_TRUE(c1);
    attesa.reset();
    auto a2 = b.prendi("a", 10);  // once nobody waits with nothing, as before
    EXPECT_TRUE(a2);
    // A waiting account that already holds some does not hold the others back.
    auto di_a = b.aspetta("a");
    EXPECT_TRUE(b.prendi("b", 0));
}

// Permits of any size, zero among them, taken and released in any order: once all are gone every tally is back at
// nothing, so each account can take its whole share again and the total is whole.
TEST(Bilancio, PermitsOfAnySizeReleasedInAnyOrderLeaveTheTallyWhole) {
    struct Caso {
        const char* nome;
        std::vector<std::pair<std::string, std::size_t>> prese;  // account, bytes
    };
    const std::vector<Caso> casi = {
        {"a zero-byte permit alone", {{"a", 0}}},
        {"zero beside ten", {{"a", 0}, {"a", 10}}},
        {"ten beside zero", {{"a", 10}, {"a", 0}}},
        {"several zeros", {{"a", 0}, {"a", 0}, {"a", 0}}},
        {"zeros of two accounts beside real ones", {{"a", 0}, {"b", 20}, {"a", 5}, {"b", 0}, {"a", 0}}},
        {"a whole share then zero", {{"a", 50}, {"a", 0}}},
    };
    for (const auto& caso : casi) {
        std::vector<std::size_t> ordine(caso.prese.size());
        std::iota(ordine.begin(), ordine.end(), 0);
        do {  // every order of release
            Bilancio b(100);
            std::vector<Permesso> permessi;
            for (const auto& [conto, byte] : caso.prese) {
                permessi.push_back(b.prendi(conto, byte));
                ASSERT_TRUE(permessi.back()) << caso.nome;
            }
            for (auto i : ordine) permessi[i].reset();
            auto a = b.prendi("a", 50);
            auto c = b.prendi("b", 50);
            EXPECT_TRUE(a && c) << caso.nome << ": the shares are whole again";
        } while (std::next_permutation(ordine.begin(), ordine.end()));
    }
}

// A place of zero bytes holds nothing: an account holding only such places still counts as holding none, so the
// others yield to it while it waits.
TEST(Bilancio, AZeroBytePlaceHoldsNothing) {
    Bilancio b(100);
    auto a1 = b.prendi("a", 60 / 2);
    auto c0 = b.prendi("c", 0);
    ASSERT_TRUE(a1 && c0);
    auto attesa = b.aspetta("c");
    EXPECT_FALSE(b.prendi("a", 1));  // c waits with nothing held
}

// Who may end another's body to make itself room: an account holding less than half of what the account holding
// the most holds, its body's first steps taken or not.
TEST(Bilancio, HoldingLittleIsLessThanHalfOfTheMost) {
    struct Caso {
        const char* nome;
        std::vector<std::pair<std::string, std::size_t>> prese;
        bool poco;  // of account "a"
    };
    const std::vector<Caso> casi = {
        {"nobody holds anything", {}, false},
        {"a holds nothing, b some", {{"b", 10}}, true},
        {"a holds its first step, b much", {{"a", 1}, {"b", 40}}, true},
        {"a holds half of b", {{"a", 20}, {"b", 40}}, false},
        {"a holds the most", {{"a", 40}, {"b", 10}}, false},
        {"a holds little beside two", {{"a", 5}, {"b", 12}, {"c", 30}}, true},
    };
    for (const auto& caso : casi) {
        Bilancio b(100);
        std::vector<Permesso> permessi;
        for (const auto& [conto, byte] : caso.prese) permessi.push_back(b.prendi(conto, byte));
        EXPECT_EQ(b.tiene_poco("a"), caso.poco) << caso.nome;
    }
}

TEST(RichiesteInVolo, PlacesGoBackWhateverTheOrder) {
    RichiesteInVolo r(2);
    auto p1 = r.entra("a");
    auto p2 = r.entra("a");
    ASSERT_TRUE(p1 && p2);
    EXPECT_FALSE(r.entra("a"));
    EXPECT_TRUE(r.entra("b"));
    p1.reset();
    auto p3 = r.entra("a");
    ASSERT_TRUE(p3);
    p2.reset();
    p3.reset();
    auto q1 = r.entra("a");
    auto q2 = r.entra("a");
    EXPECT_TRUE(q1 && q2);
    RichiesteInVolo nessuna(0);
    EXPECT_FALSE(nessuna.entra("a"));
    EXPECT_FALSE(nessuna.entra("a"));
}

}  // namespace
}  // namespace tessivar::servizio
