#!/usr/bin/env bash
# The whole window under Xvfb: command round trip through the page bridge (to the core, and to the shell alone),
# and the CPU that 60 frames/s of 80 KB on a channel cost the program (shell and web process together).
# Needs a test build (the probes exist only there): ${TESSIVAR_COSTRUZIONE:-build}/guscio/tessivar.
set -euo pipefail
radice=$(cd "$(dirname "$0")/.." && pwd)
costruzione=${TESSIVAR_COSTRUZIONE:-$radice/build}

if [[ ${1:-} != --dentro ]]; then
  if [[ ! -x $costruzione/guscio/tessivar ]]; then
    cmake -S "$radice" -B "$costruzione" -G Ninja -DTESSIVAR_PROVE=ON >/dev/null
    cmake --build "$costruzione" --target tessivar >/dev/null
  fi
  lavoro=$(mktemp -d)
  trap 'rm -rf "$lavoro"' EXIT
  mkdir -p "$lavoro/dati" "$lavoro/run" && chmod 700 "$lavoro/run"
  export HOME=$lavoro XDG_DATA_HOME=$lavoro/dati XDG_RUNTIME_DIR=$lavoro/run WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1
  unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
  exec timeout 300 xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
    dbus-run-session -- bash "$0" --dentro "$costruzione/guscio/tessivar" "$lavoro" 2>/dev/null
fi

eseguibile=$2 lavoro=$3
printf %s tessivar | gnome-keyring-daemon --unlock --components=secrets >/dev/null
"$eseguibile" --prova-script "$radice/bench/guscio_finestra.js" >"$lavoro/uscita" 2>/dev/null &
guscio=$!
trap 'kill $guscio 2>/dev/null || true' EXIT

attendi() {
  for _ in $(seq 1200); do
    grep -q "$1" "$lavoro/uscita" && return 0
    sleep 0.05
  done
  echo "no $1 from the page" >&2
  exit 1
}
# Clock ticks used so far by the shell and every process it started (the web and network processes).
tick() {
  local totale=0 p
  for p in $guscio $(pgrep -P "$guscio"); do
    read -r -a campi <"/proc/$p/stat" || continue
    totale=$((totale + campi[13] + campi[14]))
  done
  echo "$totale"
}

attendi '"giro"'
attendi '"riposo":"inizio"'
r0=$(date +%s.%N) q0=$(tick)
attendi '"riposo":"fine"'
r1=$(date +%s.%N) q1=$(tick)
attendi '"fotogrammi":"inizio"'
t0=$(date +%s.%N) c0=$(tick)
attendi '"fotogrammi":"fine"'
t1=$(date +%s.%N) c1=$(tick)

node - "$lavoro/uscita" "$c0" "$c1" "$t0" "$t1" "$(getconf CLK_TCK)" "$q0" "$q1" "$r0" "$r1" <<'JS'
const [file, c0, c1, t0, t1, hz, q0, q1, r0, r1] = process.argv.slice(2);
const righe = require('fs').readFileSync(file, 'utf8').split('\n').filter(Boolean).map((r) => JSON.parse(r).prova);
const giro = righe.find((r) => r && r.giro).giro;
const fine = righe.find((r) => r && r.fotogrammi === 'fine');
const cpu = ((c1 - c0) / hz) / (t1 - t0) * 100;
const riposo = ((q1 - q0) / hz) / (r1 - r0) * 100;
const fmt = (x) => x.toFixed(3);
console.log('figure                                   measured      goal');
console.log(`round trip to the core (mean)            ${fmt(giro.nucleo.media_ms)} ms    <= 0.5 ms`);
console.log(`round trip to the shell alone (mean)     ${fmt(giro.guscio.media_ms)} ms`);
console.log(`60 frames/s of 80 KB, CPU of a core      ${cpu.toFixed(1)} %       <= 10 %     (${fine.ricevuti} frames in ${(t1 - t0).toFixed(2)} s; idle ${riposo.toFixed(1)} %)`);
JS
