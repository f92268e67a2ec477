#!/usr/bin/env bash
# The real window under Xvfb with a private D-Bus session and keyring: the page loads, the bridge checks of
# prove/node/controlli_ponte.js pass over the WebKit transport, another X client reads the clipboard they set, a screenshot is taken and is not blank, and a second start hands over to the first and exits, and the page
# can close the window while a file chooser is open.
# Usage: prove/guscio_finestra.sh <tessivar executable> <folder for the screenshot>
set -euo pipefail
radice=$(cd "$(dirname "$0")/.." && pwd)
source "$radice/prove/finestra_sessione.sh"

if [[ ${1:-} != --dentro ]]; then
  eseguibile=$(realpath "$1")
  artefatti=$(mkdir -p "$2" && realpath "$2")
  in_finestra 300 "$0" "$eseguibile" "$artefatti"
fi

eseguibile=$2 artefatti=$3 lavoro=$HOME
sblocca_portachiavi

"$eseguibile" --prova-script "$radice/prove/node/controlli_ponte.js" >"$lavoro/uscita" 2>"$lavoro/errori" &
primo=$!
termina() { kill "$primo" 2>/dev/null || true; wait "$primo" 2>/dev/null || true; }
trap termina EXIT

for _ in $(seq 600); do
  grep -q '"prova"' "$lavoro/uscita" && break
  kill -0 "$primo" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '"prova"' "$lavoro/uscita"; then
  echo "FAIL: the page reported nothing"; cat "$lavoro/errori"; exit 1
fi

node "$radice/prove/node/esiti_ponte.mjs" "$lavoro/uscita"

# The text the page put on the clipboard is what another X client pastes.
leggi_appunti='import tkinter; r = tkinter.Tk(); r.withdraw(); print(r.selection_get(selection="CLIPBOARD", type="UTF8_STRING"))'
appunti=$(python3 -c "$leggi_appunti")
if [[ $appunti != 'appunti ✓ 1' ]]; then echo "FAIL: another client reads the clipboard as '$appunti'"; exit 1; fi
echo "ok   finestra clipboard seen by another client"

# Screenshots until the page has painted (a busy machine may take a while): more than a handful of colours means
# the window drew the page.
for _ in $(seq 60); do
  sleep 1
  xwd -root -display "$DISPLAY" -silent | /usr/bin/convert xwd:- "$artefatti/finestra.png"
  colori=$(/usr/bin/convert "$artefatti/finestra.png" -format '%k' info:)
  ((colori < 8)) || break
done
if ((colori < 8)); then echo "FAIL: blank screenshot ($colori colours)"; exit 1; fi
echo "ok   finestra screenshot $artefatti/finestra.png ($colori colours)"

# The minimum size the window asks of the window manager, less its own frame, is 760 x 480.
esterna=$(xwininfo -name Tessivar -display "$DISPLAY" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w-1240, h-800}')
read -r bordo_x bordo_y <<<"$esterna"
minima=$(xprop -name Tessivar -display "$DISPLAY" WM_NORMAL_HINTS | awk '/minimum size/ {print $5, $7}')
read -r minima_x minima_y <<<"$minima"
if ((minima_x - bordo_x != 760 || minima_y - bordo_y != 480)); then
  echo "FAIL: minimum size $minima with a frame of $esterna"; exit 1
fi
echo "ok   finestra minimum size 760 x 480"

finestre() { xwininfo -root -tree -display "$DISPLAY" | grep -c '"Tessivar"' || true; }
prima=$(finestre)
if ! timeout 60 "$eseguibile" >/dev/null 2>"$lavoro/errori2"; then
  echo "FAIL: the second start did not hand over and exit"; cat "$lavoro/errori2"; exit 1
fi
sleep 0.5
if ! kill -0 "$primo" 2>/dev/null || [[ $(finestre) != "$prima" ]]; then
  echo "FAIL: after a second start: first alive? windows $prima -> $(finestre)"; exit 1
fi
echo "ok   finestra second start handed over"

# The page closes the window while a file chooser is open: the chooser's grab must not swallow the close.
termina
"$eseguibile" --prova-script "$radice/prove/node/chiudi_con_dialogo.js" >"$lavoro/uscita3" 2>"$lavoro/errori3" &
terzo=$!
for _ in $(seq 600); do kill -0 "$terzo" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$terzo" 2>/dev/null; then
  kill "$terzo"; wait "$terzo" 2>/dev/null || true
  echo "FAIL: the window did not close while a file chooser was open ($(grep -c '"aperti":1' "$lavoro/uscita3") chooser shown)"
  exit 1
fi
if ! wait "$terzo" || ! grep -q '"aperti":1' "$lavoro/uscita3"; then
  echo "FAIL: closing with a file chooser open"; cat "$lavoro/uscita3" "$lavoro/errori3"; exit 1
fi
echo "ok   finestra closes with a file chooser open"

# A download's Save dialog has the suggested name and nothing else: no starting folder of ours (the home or the
# download folder), so the chooser opens where GTK opens it by itself, here the working folder it was started from.
mkdir -p "$lavoro/altrove"
(cd "$lavoro/altrove" && exec "$eseguibile" --prova-script "$radice/prove/node/salva_senza_cartella.js") \
  >"$lavoro/uscita4" 2>"$lavoro/errori4" &
quarto=$!
for _ in $(seq 600); do kill -0 "$quarto" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$quarto" 2>/dev/null; then kill "$quarto"; wait "$quarto" 2>/dev/null || true; fi
scelte=$(grep -o '"scelte":\[[^]]*\]' "$lavoro/uscita4" || true)
atteso="\"scelte\":[{\"cartella\":\"$lavoro/altrove\",\"nome\":\"rapporto.txt\"}]"
if [[ $scelte != "$atteso" ]]; then
  echo "FAIL: the Save dialog shows $scelte, expected $atteso"; cat "$lavoro/uscita4" "$lavoro/errori4"; exit 1
fi
echo "ok   finestra the Save dialog has the suggested name and no folder of ours"
