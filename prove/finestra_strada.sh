#!/usr/bin/env bash
# A person's road in the real window under Xvfb, with a private D-Bus session and keyring, driven by xdotool
# (prove/node/finestra_strada.mjs).
# Usage: prove/finestra_strada.sh <tessivar executable> <folder for the screenshots>
set -euo pipefail
radice=$(cd "$(dirname "$0")/.." && pwd)

if [[ ${1:-} != --dentro ]]; then
  eseguibile=$(realpath "$1")
  artefatti=$(mkdir -p "$2" && realpath "$2")
  lavoro=$(mktemp -d)
  trap 'rm -rf "$lavoro"' EXIT
  mkdir -p "$lavoro/dati" "$lavoro/run" && chmod 700 "$lavoro/run"
  export HOME=$lavoro XDG_DATA_HOME=$lavoro/dati XDG_RUNTIME_DIR=$lavoro/run WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1
  unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS SSH_AUTH_SOCK
  exec timeout 300 xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
    dbus-run-session -- bash "$0" --dentro "$eseguibile" "$artefatti" 2> >(grep -v 'Failed to set fd limit' >&2)
fi

printf %s tessivar | gnome-keyring-daemon --unlock --components=secrets >/dev/null
node "$radice/prove/node/finestra_strada.mjs" "$2" "$3"
