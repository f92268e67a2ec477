// The places of an account's requests in flight and its queue for them.
#include "servizio/quote.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessivar::servizio {
namespace {

TEST(RichiesteInVolo, PlacesGoBackWhateverTheOrder) {
    RichiesteInVolo r(2, 0);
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
    RichiesteInVolo nessuna(0, 4);
    EXPECT_FALSE(nessuna.entra("a"));
    EXPECT_FALSE(nessuna.accoda("a", [] {}));
}

// A freed place goes straight to the first waiting request of its account, which is woken; the queue is bounded,
// a request that leaves it gives up its turn, and newcomers do not pass those waiting.
TEST(RichiesteInVolo, AFreedPlaceGoesToTheFirstWaitingInTurn) {
    RichiesteInVolo r(1, 2);
    std::vector<int> svegliate;
    auto p = r.entra("a");
    ASSERT_TRUE(p);
    auto primo = r.accoda("a", [&] { svegliate.push_back(1); });
    auto secondo = r.accoda("a", [&] { svegliate.push_back(2); });
    ASSERT_TRUE(primo && secondo);
    EXPECT_FALSE(r.accoda("a", [] {})) << "past the queue's bound";
    EXPECT_TRUE(r.accoda("b", [] {})) << "another account's queue is its own";
    p.reset();
    ASSERT_EQ(svegliate, std::vector<int>{1});
    ASSERT_TRUE(primo->finita);
    EXPECT_FALSE(r.entra("a")) << "the place went to the one waiting";
    auto posto = r.lascia("a", primo);
    ASSERT_TRUE(posto);
    EXPECT_FALSE(r.lascia("a", secondo)) << "it leaves without a place";
    posto.reset();
    EXPECT_EQ(svegliate, std::vector<int>{1}) << "nobody waits any more";
    EXPECT_TRUE(r.entra("a"));
}

// A place given just as its request leaves the queue is not lost: `lascia` hands it over, and once it goes the
// account's tally is whole.
TEST(RichiesteInVolo, APlaceGivenAsItsRequestLeavesIsHandedOver) {
    RichiesteInVolo r(1, 1);
    auto p = r.entra("a");
    auto attesa = r.accoda("a", [] {});
    p.reset();
    auto posto = r.lascia("a", attesa);
    ASSERT_TRUE(posto);
    EXPECT_FALSE(r.entra("a"));
    posto.reset();
    EXPECT_TRUE(r.entra("a"));
}

}  // namespace
}  // namespace tessivar::servizio
