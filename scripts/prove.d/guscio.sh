#!/usr/bin/env bash
# The window shell: the real window under Xvfb, then the page bridge in headless Chromium over the test transport.
set -euo pipefail
radice=${TESSIVAR_RADICE:-$(cd "$(dirname "$0")/../.." && pwd)}
costruzione=${TESSIVAR_COSTRUZIONE:-$radice/build}
bash "$radice/prove/guscio_finestra.sh" "$costruzione/guscio/tessivar" "$costruzione/artefatti"
if [[ -f $radice/prove/node/guscio_chromium.mjs ]]; then
  node "$radice/prove/node/guscio_chromium.mjs" "$costruzione/guscio/tessivar"
fi
