/*
 * Copies a folder path that GLib owns into a std::string the caller keeps.
 */
#include "guscio/cartelle.hpp"

#include <glib.h>

namespace tessivar::guscio {

std::string cartella_scaricati() {
    if (const gchar* cartella = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return cartella;
    return g_get_home_dir();
}

}  // namespace tessivar::guscio
