# Sourced by the scripts that drive the real window. `in_finestra SECONDS SCRIPT ARGS...` replaces the caller with
# `bash SCRIPT --dentro ARGS...` under a display of its own (Xvfb, 1280x800) and a private D-Bus session, with a home,
# data and runtime folder of its own (`$HOME` inside), ended after SECONDS; the display is the first free one from
# `SCHERMO_DA` (default 99), so that runs side by side with other windows need not race for one. Inside,
# `sblocca_portachiavi` starts the session's keyring, unlocked.
in_finestra() {
  local secondi=$1 script=$2
  shift 2
  lavoro=$(mktemp -d)
  mkdir -p "$lavoro/dati" "$lavoro/run" && chmod 700 "$lavoro/run"
  export HOME=$lavoro XDG_DATA_HOME=$lavoro/dati XDG_RUNTIME_DIR=$lavoro/run WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1
  unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS SSH_AUTH_SOCK
  exec timeout "$secondi" xvfb-run -a -n "${SCHERMO_DA:-99}" -s "-screen 0 1280x800x24 -nolisten tcp" \
    dbus-run-session -- bash "$script" --dentro "$@" 2> >(grep -v 'Failed to set fd limit' >&2)
}

sblocca_portachiavi() {
  printf %s tessivar | gnome-keyring-daemon --unlock --components=secrets >/dev/null
}
