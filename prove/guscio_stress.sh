#!/usr/bin/env bash
# The window under load for a while, under Xvfb with a private D-Bus session and keyring: the page reloads itself
# with command calls pending, streams channel messages, leaves file choosers open, lies quiet for over ten seconds
# with its call for messages held and then wakes with output and many short calls (prove/node/stress_finestra.js),
# while keys (about 35 a second), tab switches, Escapes and clicks reach it through xdotool; at the end the page
# closes the window with calls pending. Passes when the program ends by itself with status 0, every round of the
# page reported without errors, and nothing (a sanitizer, the GTK-thread check) complained on standard error.
# Usage: prove/guscio_stress.sh <tessivar executable> <seconds>   (STRESS_GDB=<file>: every thread's stack into the
# file when the program does not end; STRESS_DETTAGLIO=1: every round's counts; STRESS_SCHERMO=<n>: the first X display
# number to try, so that runs side by side with other windows do not race for the same one)
set -euo pipefail
radice=$(cd "$(dirname "$0")/.." && pwd)
source "$radice/prove/finestra_sessione.sh"

if [[ ${1:-} != --dentro ]]; then
  eseguibile=$(realpath "$1")
  durata=${2:-60}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
  SCHERMO_DA=${STRESS_SCHERMO:-99} in_finestra $((durata + 120)) "$0" "$eseguibile" "$durata"
fi

eseguibile=$2 durata=$3 lavoro=$HOME
sblocca_portachiavi
sed "s/@DURATA@/$durata/" "$radice/prove/node/stress_finestra.js" >"$lavoro/stress.js"

"$eseguibile" --prova-script "$lavoro/stress.js" >"$lavoro/uscita" 2>"$lavoro/errori" &
programma=$!
trap 'kill "$programma" 2>/dev/null || true' EXIT

# Input until the program has ended (the page closes the window when the time is over), or far past that time.
tasti=(a s d f j k l e i o space BackSpace Return Up Down Left Right ctrl+Tab ctrl+shift+Tab Escape)
limite=$((SECONDS + durata + 60))
finestra=
while kill -0 "$programma" 2>/dev/null && ((SECONDS < limite)); do
  [[ -n $finestra ]] || finestra=$(xdotool search --onlyvisible --name '^Tessivar$' 2>/dev/null | head -1 || true)
  if [[ -z $finestra ]]; then sleep 0.2; continue; fi
  serie=()
  for _ in $(seq 7); do serie+=("${tasti[RANDOM % ${#tasti[@]}]}"); done
  # Seven keys in about 0.2 s: 35 a second. A file chooser that is open takes them (and its Escape) instead.
  xdotool key --delay 28 "${serie[@]}" 2>/dev/null || finestra=
  if ((RANDOM % 4 == 0)); then
    xdotool mousemove --window "$finestra" $((100 + RANDOM % 1000)) $((60 + RANDOM % 600)) click 1 2>/dev/null || finestra=
  fi
done

stato=0
if kill -0 "$programma" 2>/dev/null; then
  echo "FAIL: the program was still running $((durata + 60)) s after the start"; stato=1
  xwininfo -root -tree | grep -i "tessivar\|file\|open" | head -5 || true
  cat "/proc/$programma/task/"*/comm 2>/dev/null | sort | uniq -c | sort -rn | head -5 || true
  [[ -z ${STRESS_GDB:-} ]] || gdb -p "$programma" -batch -ex "thread apply all bt 30" 2>/dev/null | grep '^#\|^Thread' >"$STRESS_GDB"
  kill "$programma"
fi
uscita=0
wait "$programma" || uscita=$?
if ((uscita != 0)); then
  echo "FAIL: the program ended with status $uscita; the end of its standard error:"
  tail -n 40 "$lavoro/errori"
  stato=1
fi
# WebKit is built without RTTI. When JavaScriptCore destroys a virtual machine (WebKit does so for the context it
# makes for the page's calls after ten seconds without any), it releases shared_ptrs of its own types through
# std::_Sp_counted_base's out-of-line release, which the dynamic linker binds to this program's instrumented copy;
# its type check finds no type behind WebKit's vtable and reports a member call on an object of the wrong type.
# That report, and only that one, is no finding.
rumore="shared_ptr_base\.h:[0-9:]* runtime error: member call on address 0x[0-9a-f]* which does not point to an object of type '_Sp_counted_base'"
lamentele='ERROR: AddressSanitizer\|off the GTK thread\|runtime error:'
if grep -v "$rumore" "$lavoro/errori" | grep -q "$lamentele"; then
  echo "FAIL: complaints on standard error:"; grep -v "$rumore" "$lavoro/errori" | grep -A30 "$lamentele" | head -60
  stato=1
fi
node "$radice/prove/node/esiti_stress.mjs" "$lavoro/uscita" || stato=1
exit $stato
