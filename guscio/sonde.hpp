#pragma once
// Test builds only: commands of the shell's own through which the page tests probe the bridge.
//   prova_canale {canale, quanti, dimensione, intervallo_ms}  sends `quanti` binary messages of `dimensione` bytes
//       from another thread, one every `intervallo_ms` (default 0; bytes 0..3: the message's number,
//       little-endian; byte i: (number + i * 7) mod 256), then the JSON
//       {"fine": quanti}, then answers `quanti`; a message waits while the page has not taken the last ones
//   prova_evento {evento, dati}               broadcasts the event `evento` with `dati`, as the core would
//   prova_appunti {testo}                      writes `testo` to the clipboard and reads it back through the shell's
//       services, from another thread as the core would; answers the text read or the service's error
//   prova_riporta {...}                        writes {"prova": args} as one line on standard output
//   prova_lenta {ms, valore}                   answers `valore` after `ms` milliseconds (at most a minute), from
//       another thread
//   prova_dialogo {}                           opens the file chooser from another thread; answers the paths chosen
//       or null
//   prova_dialoghi {}                          answers how many file choosers are open (window only)
#include "guscio/ponte.hpp"

#include <string_view>

namespace tessivar::guscio {

void aggiungi_sonde(Ponte& ponte, nucleo::Applicazione& servizi);

// Put into the page before its own scripts by the test transport, and by the window when a test script is added
// to its page: the mark on which the page hands its state and a few of its functions to the tests (window.__S,
// window.__prove). A page without it hands out nothing.
inline constexpr std::string_view segno_prove = "window.__TESSIVAR_PROVE__ = true;\n";

}  // namespace tessivar::guscio
