#pragma once
// The GTK thread: the one thread that may touch GTK, WebKit and JavaScriptCore objects. `esegui` names it before
// the first such call; every other thread hands its work over with `sul_thread_gtk`.
#include <functional>

namespace tessivar::guscio {

// Called once, on the thread that runs the GTK loop, before any GTK call.
void segna_thread_gtk();

// Whether the caller is the GTK thread.
bool sul_thread_gtk_ora();

// Test builds stop the program with `dove` in the message when the caller is not the GTK thread; other builds do
// nothing.
void verifica_thread_gtk(const char* dove);

// Runs `f` on the GTK thread, in the order of the calls: at once when the caller is the GTK thread, else from the
// GTK loop, ahead of drawing and other default work (a typed key's echo waits for nothing). Never on the calling
// thread otherwise, not even while the loop is not running: then `f` waits for it, or never runs.
void sul_thread_gtk(std::function<void()> f);

}  // namespace tessivar::guscio
