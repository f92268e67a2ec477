#!/usr/bin/env bash
# The window shell: the real window under Xvfb (the checks, then a short stress run), then the page bridge in headless Chromium over the test transport.
set -euo pipefail
radice=${TESSIVAR_RADICE:-$(cd "$(dirname "$0")/../.." && pwd)}
costruzione=${TESSIVAR_COSTRUZIONE:-$radice/build}
bash "$radice/prove/guscio_finestra.sh" "$costruzione/guscio/tessivar" "$costruzione/artefatti"
# Reloads with calls pending, streams, file choosers and typing for a short while; the sanitizer run goes longer.
timeout 240 bash "$radice/prove/guscio_stress.sh" "$costruzione/guscio/tessivar" 20
if [[ -f $radice/prove/node/guscio_chromium.mjs ]]; then
  node "$radice/prove/node/guscio_chromium.mjs" "$costruzione/guscio/tessivar"
fi
