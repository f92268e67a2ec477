#!/usr/bin/env bash
# Installs what building and running need and is missing (sudo only for that), builds and starts Tessivar as the
# user. Started through sudo anyway, the window still starts as the user who called sudo, in that user's session.
set -euo pipefail
radice=$(cd "$(dirname "$0")/.." && pwd)
bash "$radice/scripts/prepara.sh" "$radice/build-app"
programma=$radice/build-app/guscio/tessivar
if [[ $(id -u) -eq 0 && -n ${SUDO_USER:-} && ${SUDO_USER} != root ]]; then
  utente_id=$(id -u "$SUDO_USER")
  export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-/run/user/$utente_id}
  [[ -S $XDG_RUNTIME_DIR/bus ]] && export DBUS_SESSION_BUS_ADDRESS=${DBUS_SESSION_BUS_ADDRESS:-unix:path=$XDG_RUNTIME_DIR/bus}
  exec sudo -H -u "$SUDO_USER" \
    --preserve-env=DISPLAY,WAYLAND_DISPLAY,XAUTHORITY,XDG_RUNTIME_DIR,DBUS_SESSION_BUS_ADDRESS -- "$programma" "$@"
fi
exec "$programma" "$@"
