#!/usr/bin/env bash
# The page: its pure functions under Node's test runner; the terminal screen's canvas against a plain drawing of
# the same rows; then the real page in headless Chromium against the real core, the session's keyring and a
# loopback sshd (the terminal tab, then the file tab); then its pages and forms; then the tab strip with many tabs
# and the ends of sessions; then the questions that guard the user (clipboard, changed key, Telnet, serial lines) and
# the themed controls; then the account box against the identity provider and tessivar-sync on loopback.
# Screenshots go to the build's artefatti/schermo, artefatti/pagina, artefatti/moduli and artefatti/conto.
set -euo pipefail
radice=${TESSIVAR_RADICE:-$(cd "$(dirname "$0")/../.." && pwd)}
costruzione=${TESSIVAR_COSTRUZIONE:-$radice/build}
node --test "$radice/prove/node/pagina/"
timeout 120 node "$radice/prove/node/schermo_chromium.mjs" "$costruzione/artefatti/schermo" "$costruzione/guscio/pagina"
timeout 600 node "$radice/prove/node/pagina_chromium.mjs" "$costruzione/guscio/tessivar" "$costruzione/artefatti/pagina"
timeout 300 node "$radice/prove/node/pagina_file.mjs" "$costruzione/guscio/tessivar" "$costruzione/artefatti/pagina"
timeout 300 node "$radice/prove/node/moduli_chromium.mjs" "$costruzione/guscio/tessivar" "$costruzione/artefatti/moduli"
timeout 480 node "$radice/prove/node/schede_chromium.mjs" "$costruzione/guscio/tessivar" "$costruzione/artefatti/pagina"
timeout 300 node "$radice/prove/node/domande_chromium.mjs" "$costruzione/guscio/tessivar" "$costruzione/artefatti/moduli"
timeout 300 node "$radice/prove/node/conto_chromium.mjs" "$costruzione/guscio/tessivar" "$costruzione/servizio/tessivar-sync" "$costruzione/artefatti/conto"
