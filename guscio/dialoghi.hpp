#pragma once
// The native Open (several files) and Save dialogs as a shell service. Each is called from the blocking pool: it
// shows a GtkFileChooserNative on the GTK thread and waits there for the user's answer. Save starts in the user's
// download folder with the suggested name; nothing else is preset.
#include "nucleo/lib/invocazione.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace tessivar::guscio {

// `finestra` is asked on the GTK thread for the dialog's parent (null: none).
nucleo::Applicazione::SceltaFile dialogo_apri_gtk(std::function<GtkWindow*()> finestra);
nucleo::Applicazione::SceltaFile dialogo_salva_gtk(std::function<GtkWindow*()> finestra, const std::string& nome);

}  // namespace tessivar::guscio
