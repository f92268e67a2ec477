#pragma once
// Test builds only: the page and its bridge served on a loopback port, so that a headless browser drives the
// real page against the real core. The bridge's WebSocket (/__tessivar/ponte) and the bridge script
// (/__tessivar/ponte.js, which also carries the page's test mark of sonde.hpp) are refused without
// ?token=<the token>; the page's assets are public. Prints {"porta": N} on standard output once it listens.
// No window: window actions are printed as {"finestra": "<action>"}, the clipboard is kept in the process and
// addresses to open are printed as {"apri_url": "..."}. The command prova_dialogo {"apri": [paths]} |
// {"salva": path} (null: dismissed) gives the answer of the next native dialog of that kind, as a user would.
#include <string>

namespace tessivar::guscio {

int esegui_ponte_ws(std::string token);

}  // namespace tessivar::guscio
