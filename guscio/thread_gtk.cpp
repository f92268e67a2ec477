#include "guscio/thread_gtk.hpp"

#include <glib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tessivar::guscio {

namespace {

std::atomic<std::thread::id> thread_gtk{};

}  // namespace

void segna_thread_gtk() { thread_gtk.store(std::this_thread::get_id()); }

bool sul_thread_gtk_ora() { return thread_gtk.load() == std::this_thread::get_id(); }

void verifica_thread_gtk([[maybe_unused]] const char* dove) {
#ifdef TESSIVAR_PROVE
    if (sul_thread_gtk_ora()) return;
    std::fprintf(stderr, "tessivar: %s called off the GTK thread\n", dove);
    std::abort();
#endif
}

void sul_thread_gtk(std::function<void()> f) {
    if (sul_thread_gtk_ora()) return f();
    // An idle source rather than g_main_context_invoke, which runs the function on the calling thread whenever that
    // thread can take the default context (before the loop starts, after it ends).
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer dati) -> gboolean {
            (*static_cast<std::function<void()>*>(dati))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(f)),
        [](gpointer dati) { delete static_cast<std::function<void()>*>(dati); });
}

}  // namespace tessivar::guscio
