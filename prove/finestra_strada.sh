#!/usr/bin/env bash
# A person's road in the real window under Xvfb, with a private D-Bus session and keyring, driven by xdotool
# (prove/node/finestra_strada.mjs).
# Usage: prove/finestra_strada.sh <tessivar executable> <folder for the screenshots>
set -euo pipefail
radice=$(cd "$(dirname "$0")/.." && pwd)
source "$radice/prove/finestra_sessione.sh"

if [[ ${1:-} != --dentro ]]; then
  eseguibile=$(realpath "$1")
  artefatti=$(mkdir -p "$2" && realpath "$2")
  in_finestra 300 "$0" "$eseguibile" "$artefatti"
fi

sblocca_portachiavi
node "$radice/prove/node/finestra_strada.mjs" "$2" "$3"
