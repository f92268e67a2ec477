#!/usr/bin/env bash
# The real window under Xvfb with many tabs streaming random escape sequences: the time a click on home and a click
# back on a streaming tab take after the window was dragged through fourteen sizes, and the CPU of the program and
# of its web process meanwhile (bench/schede_flusso.mjs). Needs a test build (the probe exists only there).
#   bench/schede_flusso.sh [executable] [streaming tabs, 12] [ended tabs, 3]
# With hosts elsewhere, as a user has them: HOST_CPU=4-7 taskset -c 0-3 bench/schede_flusso.sh (the local server and
# its streams on processors 4-7, the window, its web process and the display on 0-3).
set -euo pipefail
radice=$(cd "$(dirname "$0")/.." && pwd)
source "$radice/prove/finestra_sessione.sh"

if [[ ${1:-} != --dentro ]]; then
  costruzione=${TESSIVAR_COSTRUZIONE:-$radice/build}
  if [[ -z ${1:-} && ! -x $costruzione/guscio/tessivar ]]; then
    cmake -S "$radice" -B "$costruzione" -G Ninja -DTESSIVAR_PROVE=ON >/dev/null
    cmake --build "$costruzione" --target tessivar >/dev/null
  fi
  eseguibile=$(realpath "${1:-$costruzione/guscio/tessivar}")
  in_finestra 600 "$0" "$eseguibile" "${2:-12}" "${3:-3}"
fi

sblocca_portachiavi
node "$radice/bench/schede_flusso.mjs" "$2" "$3" "$4"
