#include "guscio/thread_gtk.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tessivar::guscio {
namespace {

// Work handed over from another thread runs on the GTK thread, in order, even while no loop runs (when the default
// context is free for any thread to take); on the GTK thread itself it runs at once.
TEST(ThreadGtk, IlLavoroPassaSempreAlThreadGtk) {
    segna_thread_gtk();
    const auto gtk = std::this_thread::get_id();
    std::vector<std::thread::id> dove;
    std::vector<int> ordine;
    std::thread altro([&] {
        for (int i = 0; i < 3; ++i)
            sul_thread_gtk([&, i] {
                dove.push_back(std::this_thread::get_id());
                ordine.push_back(i);
            });
    });
    altro.join();
    EXPECT_TRUE(dove.empty()) << "nothing ran on the calling thread";
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(ordine, (std::vector<int>{0, 1, 2}));
    for (const auto& d : dove) EXPECT_EQ(d, gtk);
    bool subito = false;
    sul_thread_gtk([&] { subito = true; });
    EXPECT_TRUE(subito);
}

TEST(ThreadGtkDeathTest, LaVerificaFermaUnAltroThread) {
    segna_thread_gtk();
    verifica_thread_gtk("here");
    EXPECT_DEATH(std::thread([] { verifica_thread_gtk("the test"); }).join(), "the test called off the GTK thread");
}

}  // namespace
}  // namespace tessivar::guscio
