// The memory budget shared between accounts: its total, one account's share, and the room an account that holds
// nothing is given first.
#include "servizio/quote.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tessivar::servizio
