#pragma once
// The user's folders as the desktop names them (XDG user directories), for the dialogs' starting places.
#include <string>

namespace tessivar::guscio {

// The user's download folder (XDG_DOWNLOAD_DIR); the home folder when the desktop names none.
std::string cartella_scaricati();

}  // namespace tessivar::guscio
