#!/usr/bin/env bash
# A person's road in the real window under Xvfb, driven by synthetic input. Screenshots go to the build's
# artefatti/strada.
set -euo pipefail
radice=${TESSIVAR_RADICE:-$(cd "$(dirname "$0")/../.." && pwd)}
costruzione=${TESSIVAR_COSTRUZIONE:-$radice/build}
bash "$radice/prove/finestra_strada.sh" "$costruzione/guscio/tessivar" "$costruzione/artefatti/strada"
