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

#include <memory>

namespace tessivar::guscio {

void aggiungi_sonde(Ponte& ponte, nucleo::Applicazione& servizi);

// The answer to the page's start-up call with "prove": true added, so that the page hands its state to the tests
// (the test transport, and the window when a test script is added to its page).
std::shared_ptr<nucleo::Risposta> avvio_per_prove(std::shared_ptr<nucleo::Risposta> risposta);

}  // namespace tessivar::guscio
