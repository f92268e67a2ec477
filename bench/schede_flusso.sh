#!/usr/bin/env bash
# The real window under Xvfb with many tabs streaming random escape sequences: the time a click on home and a click
# back on a streaming tab take after the window was dragged through fourteen sizes, and the CPU of the program and
# of its web process meanwhile (bench/schede_flusso.mjs). Needs a test build (the probe exists only there).
#   bench/schede_flusso.sh [executable] [streaming tabs, 12] [ended tabs, 3]
set -euo pipefail
radice=$(cd "$(dirname "$0")/.." && pwd)

if [[ ${1:-} != --dentro ]]; then
  costruzione=${TESSIVAR_COSTRUZIONE:-$radice/build}
  if [[ -z ${1:-} && ! -x $costruzione/guscio/tessivar ]]; then
    cmake -S "$radice" -B "$costruzione" -G Ninja -DTESSIVAR_PROVE=ON >/dev/null
    cmake --build "$costruzione" --target tessivar >/dev/null
  fi
  eseguibile=$(realpath "${1:-$costruzione/guscio/tessivar}")
  lavoro=$(mktemp -d)
  trap 'rm -rf "$lavoro"' EXIT
  mkdir -p "$lavoro/dati" "$lavoro/run" && chmod 700 "$lavoro/run"
  export HOME=$lavoro XDG_DATA_HOME=$lavoro/dati XDG_RUNTIME_DIR=$lavoro/run WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1
  unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS SSH_AUTH_SOCK
  exec timeout 600 xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
    dbus-run-session -- bash "$0" --dentro "$eseguibile" "${2:-12}" "${3:-3}" 2> >(grep -v 'Failed to set fd limit' >&2)
fi

printf %s tessivar | gnome-keyring-daemon --unlock --components=secrets >/dev/null
node "$radice/bench/schede_flusso.mjs" "$2" "$3" "$4"
