#!/usr/bin/env bash
# Installs what is missing, builds Tessivar and runs every test. The tests start their own peers (sshd, agent,
# telnetd, serial pseudo-terminals, the sync server, the identity provider, Chromium) on loopback; the Secret
# Service runs here, under a private D-Bus session with a fresh, unlocked keyring.
set -euo pipefail
radice=$(cd "$(dirname "$0")/.." && pwd)
costruzione=$radice/build
bash "$radice/scripts/prepara.sh" --prove "$costruzione"

casa=$(mktemp -d)
trap 'rm -rf "$casa"' EXIT
export HOME=$casa XDG_DATA_HOME=$casa/dati XDG_RUNTIME_DIR=$casa/run
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS SSH_AUTH_SOCK
export TESSIVAR_RADICE=$radice TESSIVAR_COSTRUZIONE=$costruzione

dbus-run-session -- bash -c '
  set -euo pipefail
  printf %s tessivar | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  cd "$TESSIVAR_COSTRUZIONE"
  ctest --output-on-failure -j "$(nproc)" --timeout 600
  # Two lanes side by side, each script in a lane after the one before it, each line named by its script: the
  # scripts that drive the window or a browser (they mostly wait on them), and the rest (the fuzzers, the sanitizer
  # builds and runs, then the sync server, whose fairness checks run once the builds are over).
  corsia() {
    local nome
    for nome in "$@"; do
      echo "== $nome"
      bash "$TESSIVAR_RADICE/scripts/prove.d/$nome" 2>&1 | sed -u "s/^/[$nome] /" | tee -a "$HOME/prove.log" ||
        { echo "== $nome FAILED"; return 1; }
    done
  }
  finestre=() altre=()
  for pagina in "$TESSIVAR_RADICE"/scripts/prove.d/*.sh; do
    case $(basename "$pagina") in
      guscio.sh|pagina.sh|strada.sh) finestre+=("$(basename "$pagina")") ;;
      *) altre+=("$(basename "$pagina")") ;;
    esac
  done
  corsia "${finestre[@]}" &
  prima=$!
  corsia "${altre[@]}" &
  seconda=$!
  esito=0
  wait $prima || esito=1
  wait $seconda || esito=1
  # What failed, again at the very end: the two lanes interleave, and a shortened log keeps only its ends.
  if [ $esito -ne 0 ]; then
    echo "== what failed:"
    grep -E "^(\[[^]]+\] )+(FAIL|not ok|\[  FAILED  \]|==[0-9]+==ERROR|WARNING: ThreadSanitizer|SUMMARY: |.*runtime error: )" \
      "$HOME/prove.log" || true
  fi
  exit $esito
'
