// The budgets shared between accounts: their totals, one account's half, the queue of those waiting, and who gives
// way when a request within its account's fair share waits.
#include "servizio/bilanci.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace tessivar::servizio {
namespace {

constexpr auto M = Risorsa::memoria;
constexpr auto D = Risorsa::disco;

TEST(Bilanci, BoundTheTotalAndEachAccountsHalf) {
    Bilanci b(100, 100);
    Impegno a(b, "a"), c(b, "c"), d(b, "d");
    auto a1 = a.prendi(M, 40);
    ASSERT_TRUE(a1);
    EXPECT_FALSE(a.prendi(M, 20)) << "past its half";
    auto a2 = a.prendi(M, 10);
    ASSERT_TRUE(a2);
    auto c1 = c.prendi(M, 50);
    ASSERT_TRUE(c1);
    EXPECT_FALSE(d.prendi(M, 1)) << "the total is taken";
    EXPECT_TRUE(d.prendi(D, 50)) << "the disk is a budget of its own";
    a1.reset();
    EXPECT_TRUE(d.prendi(M, 40));
    Bilanci vuoto(100, 100);
    Impegno grande(vuoto, "a");
    EXPECT_TRUE(grande.prendi(M, 1000)) << "a request larger than a share is given the share, to run alone";
}

// Permits of any size, zero among them, taken and released in any order: once all are gone every tally is back at
// nothing, so each account can take its whole share again and the total is whole.
TEST(Bilanci, PermitsOfAnySizeReleasedInAnyOrderLeaveTheTallyWhole) {
    struct Caso {
        const char* nome;
        std::vector<std::pair<std::string, std::size_t>> prese;  // account, bytes
    };
    const std::vector<Caso> casi = {
        {"a zero-byte permit alone", {{"a", 0}}},
        {"zero beside ten", {{"a", 0}, {"a", 10}}},
        {"several zeros", {{"a", 0}, {"a", 0}, {"a", 0}}},
        {"zeros of two accounts beside real ones", {{"a", 0}, {"b", 20}, {"a", 5}, {"b", 0}, {"a", 0}}},
        {"a whole share then zero", {{"a", 50}, {"a", 0}}},
    };
    for (const auto& caso : casi) {
        std::vector<std::size_t> ordine(caso.prese.size());
        std::iota(ordine.begin(), ordine.end(), 0);
        do {  // every order of release
            Bilanci b(100, 100);
            std::vector<std::unique_ptr<Impegno>> impegni;
            std::vector<Permesso> permessi;
            for (const auto& [conto, byte] : caso.prese) {
                impegni.push_back(std::make_unique<Impegno>(b, conto));
                permessi.push_back(impegni.back()->prendi(M, byte));
                ASSERT_TRUE(permessi.back()) << caso.nome;
            }
            for (auto i : ordine) permessi[i].reset();
            impegni.clear();
            Impegno a(b, "a"), c(b, "b");
            auto pa = a.prendi(M, 50);
            auto pc = c.prendi(M, 50);
            EXPECT_TRUE(pa && pc) << caso.nome << ": the shares are whole again";
        } while (std::next_permutation(ordine.begin(), ordine.end()));
    }
}

// A request of the queue: whether it was woken, and what it was given.
struct InAttesa {
    std::shared_ptr<bool> svegliata = std::make_shared<bool>(false);
    std::shared_ptr<Attesa> attesa;
    InAttesa(Impegno& impegno, Risorsa r, std::size_t byte)
        : attesa(impegno.accoda(r, byte, [s = svegliata] { *s = true; })) {}
    bool data() const { return attesa->finita && attesa->concesso; }
};

// Freed room goes straight to those waiting, across accounts in turn, first come first served within one.
TEST(Bilanci, FreedRoomGoesToTheWaitingAcrossAccountsInTurn) {
    Bilanci b(100, 100);
    Impegno x(b, "x"), y(b, "y"), a(b, "a"), c(b, "c");
    auto px = x.prendi(M, 50), py = y.prendi(M, 50);
    ASSERT_TRUE(px && py);
    InAttesa a1(a, M, 10), a2(a, M, 10), c1(c, M, 10);
    EXPECT_FALSE(*a1.svegliata || *a2.svegliata || *c1.svegliata);
    px.reset();  // 50 free: all three fit, in the order a, c, a
    EXPECT_TRUE(a1.data() && c1.data() && a2.data());
    EXPECT_TRUE(*a1.svegliata && *c1.svegliata && *a2.svegliata);
    py.reset();
    Impegno d(b, "d");
    InAttesa d1(d, M, 20);
    EXPECT_TRUE(d1.data()) << "given at once when nobody waits and it fits";
    EXPECT_FALSE(*d1.svegliata) << "given at once: nothing to wake";
}

// While a request within its account's fair share waits, the account holding the most (memory and disk together)
// past its share gives way: its piece of work holding the most of that budget ends, counted in bytes, not in
// pieces; its own wait, if any, is refused at once; the next ends only once the first has given its room back.
TEST(Bilanci, TheAccountHoldingTheMostGivesWayByBytes) {
    Bilanci b(16, 100);
    std::vector<std::string> chiusi;
    auto lavoro = [&](const std::string& nome, const std::string& conto) {
        return std::make_unique<Impegno>(b, conto, [&chiusi, nome] { chiusi.push_back(nome); });
    };
    // a: one body of 8; c: two of 1 each and 5 on disk (7 in all, less than a's 8).
    auto grande = lavoro("a8", "a");
    auto piccolo1 = lavoro("c1", "c"), piccolo2 = lavoro("c2", "c");
    auto pa = grande->prendi(M, 8);
    auto pc1 = piccolo1->prendi(M, 1), pc2 = piccolo2->prendi(M, 1);
    auto dc = piccolo1->prendi(D, 5);
    Impegno e(b, "e");
    auto pe = e.prendi(M, 6);
    ASSERT_TRUE(pa && pc1 && pc2 && dc && pe);
    // The budget is full; a waits for more itself.
    InAttesa di_a(*grande, M, 1);
    EXPECT_TRUE(chiusi.empty()) << "a, past its share, waits and ends nobody's";
    // f holds nothing: within its share (16 / 4 accounts = 4); a holds 8, c 2 of memory and 5 of disk.
    Impegno f(b, "f");
    InAttesa di_f(f, M, 2);
    ASSERT_EQ(chiusi, std::vector<std::string>{"a8"}) << "the most bytes give way, not the most bodies";
    EXPECT_TRUE(*di_a.svegliata && di_a.attesa->finita && !di_a.attesa->concesso)
        << "an ended body's own wait is refused at once";
    EXPECT_TRUE(grande->revocato());
    EXPECT_FALSE(grande->prendi(M, 1)) << "an ended body takes no more";
    EXPECT_FALSE(di_f.data());
    pa.reset();  // the ended body gives its room back
    EXPECT_TRUE(di_f.data()) << "what it gave back went to the one waiting";
    EXPECT_EQ(chiusi.size(), 1u) << "nothing more to end";
}

// While a request within its account's fair share waits, room goes in turn and one past its share waits behind
// it, even where it would fit.
TEST(Bilanci, PastItsShareAnAccountWaitsBehindOneWithinIt) {
    Bilanci b(100, 100);
    Impegno grande(b, "a"), altro(b, "c"), chi_aspetta(b, "d");
    auto pa = grande.prendi(M, 45), pc = altro.prendi(M, 35), pd = chi_aspetta.prendi(M, 10);
    ASSERT_TRUE(pa && pc && pd);
    InAttesa di_d(chi_aspetta, M, 20);  // within its share (100 / 3), 10 free: it waits
    ASSERT_FALSE(di_d.data());
    EXPECT_FALSE(grande.prendi(M, 5)) << "while d waits, room goes in turn";
    InAttesa di_a(grande, M, 5);
    EXPECT_FALSE(di_a.data()) << "a, past its share, waits behind d though it fits";
    pc.reset();
    EXPECT_TRUE(di_d.data() && di_a.data()) << "d first, then a";
}

// An ended piece of work that is gone lets the next one end; a waiter that leaves the queue frees the room it kept.
TEST(Bilanci, OneEndsAtATimeAndTheNextOnceTheRoomIsBack) {
    Bilanci b(12, 100);
    std::vector<std::string> chiusi;
    auto a1 = std::make_unique<Impegno>(b, "a", [&] { chiusi.push_back("a1"); });
    auto a2 = std::make_unique<Impegno>(b, "a", [&] { chiusi.push_back("a2"); });
    auto p1 = a1->prendi(M, 4), p2 = a2->prendi(M, 2);
    Impegno c(b, "c");
    auto pc = c.prendi(M, 6);
    ASSERT_TRUE(p1 && p2 && pc);
    Impegno d(b, "d");
    InAttesa di_d(d, M, 4);  // share 12 / 3 accounts = 4: within it
    ASSERT_EQ(chiusi, std::vector<std::string>{"a1"});
    a1.reset();  // gone, but its permit still holds its room
    EXPECT_EQ(chiusi.size(), 1u);
    p1.reset();
    EXPECT_TRUE(di_d.data());
    EXPECT_EQ(chiusi.size(), 1u);
}

// What an account giving way frees is kept for the one within its share that waits, not taken back by one past
// its share that waited before it, until the one within its share has had its room.
TEST(Bilanci, FreedRoomIsKeptForThoseWithinTheirShare) {
    Bilanci b(14, 100);
    auto a1 = std::make_unique<Impegno>(b, "a", [] {});
    Impegno a2(b, "a"), c(b, "c"), e(b, "e");
    auto p1 = a1->prendi(M, 2), p2 = a2.prendi(M, 5), pc = c.prendi(M, 6), pe = e.prendi(M, 1);
    ASSERT_TRUE(p1 && p2 && pc && pe);
    InAttesa di_c(c, M, 1);  // past its share, queued first
    Impegno d(b, "d");
    InAttesa di_d(d, M, 3);  // within its share (14 / 4 accounts)
    ASSERT_TRUE(a1->revocato());
    p1.reset();  // 2 free: d's 3 does not fit yet
    EXPECT_FALSE(di_d.data());
    EXPECT_FALSE(di_c.data()) << "c's 1 fits, but d waits within its share";
    p2.reset();
    EXPECT_TRUE(di_d.data());
    EXPECT_TRUE(di_c.data()) << "once d has its room, the rest goes to c";
}

// A request past its own share still makes the account holding the most give way, when its account holds less: a
// large upload's parse beside bodies that fill the budget. One of an account holding as much ends nobody's.
TEST(Bilanci, OnePastItsShareHoldingLessStillMakesTheMostGiveWay) {
    Bilanci b(64, 100);
    std::vector<std::string> chiusi;
    Impegno t(b, "t", [&] { chiusi.push_back("t"); }), u(b, "u", [&] { chiusi.push_back("u"); });
    Impegno w(b, "w");
    auto pt = t.prendi(M, 32), pu = u.prendi(M, 24), pw = w.prendi(M, 8);
    ASSERT_TRUE(pt && pu && pw);
    Impegno x(b, "x");
    auto px_disco = x.prendi(D, 32);
    InAttesa troppo(x, M, 8);  // x holds as much as t: nobody ends for it
    EXPECT_TRUE(chiusi.empty());
    x.lascia(M, troppo.attesa);
    InAttesa analisi(w, M, 24);  // 8 + 24, past its share (64 / 3), but w holds less than t
    ASSERT_EQ(chiusi, std::vector<std::string>{"t"});
    pt.reset();
    EXPECT_TRUE(analisi.data());
}

}  // namespace
}  // namespace tessivar::servizio
