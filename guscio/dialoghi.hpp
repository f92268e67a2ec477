#pragma once
// The native Open (several files) and Save dialogs as a shell service. Each is called from the blocking pool: it
// shows a GtkFileChooserNative on the GTK thread and waits there for the user's answer. Save has the suggested
// name set and nothing else (no title, no filters, no starting folder).
#include "nucleo/lib/invocazione.hpp"

#include <gtk/gtk.h>

#include <cstddef>
#include <functional>
#include <string>

namespace tessivar::guscio {

// `finestra` is asked on the GTK thread for the dialog's parent (null: none).
nucleo::SceltaFile dialogo_apri_gtk(std::function<GtkWindow*()> finestra);
nucleo::SceltaFile dialogo_salva_gtk(std::function<GtkWindow*()> finestra, const std::string& nome);

// On the GTK thread: ends every dialog still open, each answered as cancelled. A modal dialog holds the GTK grab,
// and while it does GTK drops the window's close: the window closes these first.
void chiudi_dialoghi_gtk();

// On the GTK thread: how many dialogs are open.
std::size_t dialoghi_aperti_gtk();

}  // namespace tessivar::guscio
