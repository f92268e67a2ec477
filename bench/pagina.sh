#!/usr/bin/env bash
# The page's figures, each beside what a user would pick instead, in one run:
#   1. the renderer's cost for a full 200x50 frame, decode plus draw, in headless Chromium;
#   2. `cat` of a 64 MiB text file over SSH in our real window under Xvfb, from the command to the session's end,
#      beside `ssh -tt host cat file` in alacritty (software GL) and xterm on the same display, and beside the
#      headless drain of tessivar-prova;
#   3. key to echo in our window: from the keydown handler to the drawing that shows the echoed character, over
#      loopback sshd, 200 keys typed through X (xdotool), split at the echo's arrival in the page: keydown to
#      arrival, and arrival to drawing beside the web view's display frame;
#   4. a remote program redrawing 200x50 cells 60 times a second: CPU of the program and its web processes, beside
#      alacritty and xterm running the same program; and the web view's own floor for five changing rows: a bare
#      canvas of that size given new pixels 60 times a second, nothing else; and the same on the screen's own canvas
#      with the page shown, for five rows and for all fifty (what painting alone costs there), and how far each case
#      is above it.
# Needs a test build (${TESSIVAR_COSTRUZIONE:-build}: the probes exist only there), alacritty, xterm and xdotool.
set -euo pipefail
radice=$(cd "$(dirname "$0")/.." && pwd)
costruzione=${TESSIVAR_COSTRUZIONE:-$radice/build}
utente=tessivar-prova
dimensione=$((64 * 1024 * 1024))
secondi=5

if [[ ${1:-} != --dentro ]]; then
  for p in alacritty xterm xdotool; do command -v $p >/dev/null || { echo "$p is missing (apt-get install $p)" >&2; exit 1; }; done
  [[ -x $costruzione/guscio/tessivar ]] || cmake --build "$costruzione" --target tessivar tessivar-prova >/dev/null
  echo "== 1. renderer, headless Chromium"
  [[ -n ${BANCO_SOLO_FINESTRA:-} ]] || TESSIVAR_COSTRUZIONE=$costruzione node "$radice/bench/pagina/disegno.mjs"
  lavoro=$(mktemp -d)
  trap 'kill "$(cat "$lavoro/sshd.pid" 2>/dev/null)" "$(cat "$lavoro/agent.pid" 2>/dev/null)" 2>/dev/null || true; rm -rf "$lavoro"' EXIT
  chmod 755 "$lavoro"
  id -u "$utente" >/dev/null 2>&1 || useradd -m -s /bin/sh "$utente"
  mkdir -p /run/sshd "$lavoro/casa/dati" "$lavoro/run" && chmod 700 "$lavoro/run"
  ssh-keygen -q -t ed25519 -N '' -f "$lavoro/host"
  ssh-keygen -q -t ed25519 -N '' -f "$lavoro/utente"
  cp "$lavoro/utente.pub" "$lavoro/authorized_keys" && chmod 644 "$lavoro/authorized_keys"
  (set +o pipefail; head -c $((dimensione / 4 * 3)) /dev/urandom | base64 -w 76 | head -c "$dimensione" >"$lavoro/grande")
  cp "$radice/bench/pagina/generatore.py" "$lavoro/generatore.py"
  chmod 644 "$lavoro/grande" "$lavoro/generatore.py"
  porta=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cat >"$lavoro/sshd_config" <<FINE
Port $porta
ListenAddress 127.0.0.1
HostKey $lavoro/host
PidFile $lavoro/sshd.pid
UsePAM no
PasswordAuthentication no
AuthorizedKeysFile $lavoro/authorized_keys
StrictModes no
AllowUsers $utente
LogLevel ERROR
FINE
  /usr/sbin/sshd -f "$lavoro/sshd_config" -E "$lavoro/sshd.log"
  for _ in $(seq 100); do [ -s "$lavoro/sshd.pid" ] && break; sleep 0.05; done
  ssh-agent -a "$lavoro/agent.sock" -s | sed -n 's/^SSH_AGENT_PID=\([0-9]*\).*/\1/p' >"$lavoro/agent.pid"
  SSH_AUTH_SOCK="$lavoro/agent.sock" ssh-add -q "$lavoro/utente"
  echo "== 2. headless drain (tessivar-prova)"
  # A data folder of its own: the keyring daemon keeps its keyrings there, and one made with another password (the
  # caller's, or the window's below) would leave this session without an unlocked keyring.
  mkdir -p "$lavoro/dati-drenaggio"
  SSH_AUTH_SOCK="$lavoro/agent.sock" HOME=$lavoro/casa XDG_DATA_HOME=$lavoro/dati-drenaggio dbus-run-session -- sh -c "printf %s bench | gnome-keyring-daemon \
    --unlock --components=secrets >/dev/null; python3 '$radice/bench/ssh_cat_prova.py' '$costruzione/strumenti/tessivar-prova' \
    $porta $utente '$lavoro/grande' $dimensione" | tee "$lavoro/drenaggio" || echo "the headless drain failed"
  export HOME=$lavoro/casa XDG_DATA_HOME=$lavoro/casa/dati XDG_RUNTIME_DIR=$lavoro/run WEBKIT_DISABLE_COMPOSITING_MODE=${WEBKIT_DISABLE_COMPOSITING_MODE-1} NO_AT_BRIDGE=1
  export SSH_AUTH_SOCK=$lavoro/agent.sock
  unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
  timeout 900 xvfb-run -a -s "-screen 0 1920x1200x24 -nolisten tcp" \
    dbus-run-session -- bash "$0" --dentro "$costruzione" "$lavoro" "$porta" 2> >(grep -v 'fd limit\|dbus-daemon\|SpiRegistry' >&2)
  exit 0
fi

costruzione=$2 lavoro=$3 porta=$4
printf %s tessivar | gnome-keyring-daemon --unlock --components=secrets >/dev/null

# Clock ticks used so far by a process and its children.
tick() {
  local totale=0 p
  for p in "$@" $(for q in "$@"; do pgrep -P "$q"; done); do
    read -r -a campi <"/proc/$p/stat" 2>/dev/null || continue
    totale=$((totale + campi[13] + campi[14]))
  done
  echo "$totale"
}
hz=$(getconf CLK_TCK)
cpu() { python3 -c "print('%.1f' % (($2 - $1) / $hz / ($4 - $3) * 100))"; }

ssh_opzioni=(-tt -q -p "$porta" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -i "$lavoro/utente" "tessivar-prova@127.0.0.1")
echo "== 2. and 4. the reference terminals on the same display"
for term in ${BANCO_RIFERIMENTI-alacritty xterm}; do
  if [[ $term == alacritty ]]; then avvio=(env LIBGL_ALWAYS_SOFTWARE=1 alacritty -o window.dimensions.columns=200 -o window.dimensions.lines=50 -e); else avvio=(xterm -geometry 200x50 -e); fi
  t0=$(date +%s.%N)
  "${avvio[@]}" ssh "${ssh_opzioni[@]}" cat "$lavoro/grande" 2>/dev/null
  t1=$(date +%s.%N)
  python3 -c "print('$term: cat of 64 MiB over ssh -tt: %.2f s = %.1f MiB/s' % ($t1 - $t0, 64 / ($t1 - $t0)))" | tee -a "$lavoro/riferimenti"
  "${avvio[@]}" ssh "${ssh_opzioni[@]}" python3 "$lavoro/generatore.py" "$secondi" 2>/dev/null &
  figlio=$!
  sleep 1.5
  c0=$(tick "$figlio") s0=$(date +%s.%N)
  sleep 3
  c1=$(tick "$figlio") s1=$(date +%s.%N)
  wait "$figlio" || true
  echo "$term: 60 frames/s of 200x50, CPU of a core: $(cpu "$c0" "$c1" "$s0" "$s1") % (terminal and its ssh)" | tee -a "$lavoro/riferimenti"
done

echo "== 2., 3. and 4. our window"
dettaglio=false
[[ -z ${BANCO_DETTAGLIO:-} ]] || dettaglio=true
{ printf 'window.__BANCO__ = %s;\n' "{\"porta\": $porta, \"utente\": \"tessivar-prova\", \"file\": \"$lavoro/grande\", \"generatore\": \"$lavoro/generatore.py\", \"secondi\": 5, \"tasti\": 200, \"dettaglio\": $dettaglio, \"senzaDisegno\": ${BANCO_SENZA_DISEGNO:-false}}"
  cat "$(dirname "$0")/pagina/finestra.js"; } >"$lavoro/banco.js"
"$costruzione/guscio/tessivar" --prova-script "$lavoro/banco.js" >"$lavoro/uscita" 2>/dev/null &
guscio=$!
trap 'kill $guscio 2>/dev/null || true' EXIT
attendi() {
  for _ in $(seq 6000); do
    grep -q "$1" "$lavoro/uscita" && return 0
    if grep -q '"errore"' "$lavoro/uscita"; then
      grep '"errore"' "$lavoro/uscita" >&2
      [[ -z ${BANCO_DETTAGLIO:-} ]] || xwd -root -silent | /usr/bin/convert xwd:- "$BANCO_DETTAGLIO"
      exit 1
    fi
    sleep 0.05
  done
  echo "no $1 from the page" >&2
  exit 1
}
# No window manager here: the window is sized and focused directly, large enough for 200 x 50 cells.
finestra=$(xdotool search --sync --onlyvisible --name '^Tessivar$' | head -1)
xdotool windowmove "$finestra" 0 0 windowsize "$finestra" 1910 1180
attendi '"tasti":"pronto"'
# A click on the terminal gives it the keyboard; X sends the keys to the window under the pointer.
xdotool mousemove 900 600 click 1
sleep 0.5
for i in $(seq 200); do
  xdotool type --delay 0 "$(printf "\\x$(printf %x $((97 + i % 26)))")"
  sleep 0.05
  if ((i % 60 == 0)); then xdotool key ctrl+u; sleep 0.2; fi
done
attendi '"tasti":\['
misura_fps() {  # misura_fps ROWS | tela | schermo5 | schermo50
  local chiave=$1
  [[ $1 =~ ^[0-9]+$ ]] || chiave="\"$1\""
  attendi "\"cambiano\":$chiave,\"fps\":\"inizio\""
  sleep 1.5
  [[ -z ${BANCO_DETTAGLIO:-} ]] || per_filo >"$lavoro/prima"
  # BANCO_PERF_GRAFO="--call-graph dwarf,16384" unwinds through the system libraries, built without frame pointers.
  # BANCO_PERF_STAT=file: context switches (wake-ups) and CPU of the program and its web processes, by process.
  [[ -z ${BANCO_PERF_STAT:-} ]] || perf stat -e context-switches,cpu-clock --per-thread -o "$BANCO_PERF_STAT.$1" -p "$(pgrep -d, -P "$guscio"),$guscio" -- sleep 3 >/dev/null 2>&1 &
  [[ -z ${BANCO_PERF:-} ]] || perf record -q -e cpu-clock -F 499 ${BANCO_PERF_GRAFO:--g} -o "$BANCO_PERF.$1" -p "$(pgrep -d, -P "$guscio"),$guscio" -- sleep 3 >/dev/null 2>&1 &
  local c0 s0 c1 s1
  c0=$(tick "$guscio") s0=$(date +%s.%N)
  sleep 3
  c1=$(tick "$guscio") s1=$(date +%s.%N)
  [[ -z ${BANCO_DETTAGLIO:-} ]] || { per_filo | awk -v prima="$lavoro/prima" 'BEGIN { while ((getline r < prima) > 0) { split(r, c, "\t"); t0[c[1]] = c[2] } }
    { split($0, c, "\t"); if (c[1] == "ora") { s = c[2] - t0["ora"]; next } d[c[1]] = c[2] - t0[c[1]] }
    END { for (f in d) if (d[f] / s >= 1) printf "%s %.1f ticks/s\n", f, d[f] / s }' | sort -k2 -t' ' -rn | head -12; }
  wait
  attendi "\"cambiano\":$chiave,\"canvas\""
  cpu "$c0" "$c1" "$s0" "$s1"
}
# Clock ticks per thread of the program and its web processes, as "process/thread:id<TAB>ticks", after a line
# "ora<TAB>seconds" (the clock when read). One awk per process: a loaded machine must not stretch the window.
per_filo() {
  printf 'ora\t%s\n' "$(date +%s.%N)"
  local p
  for p in $guscio $(pgrep -P "$guscio"); do
    awk -v processo="$(cat /proc/$p/comm 2>/dev/null)" '{ a = index($0, "("); b = length($0) - index(reverse($0), ")") + 1
      split(substr($0, b + 2), c, " "); id = FILENAME; sub(/\/stat$/, "", id); sub(/.*\//, "", id)
      printf "%s/%s:%s\t%d\n", processo, substr($0, a + 1, b - a - 1), id, c[12] + c[13] }
      function reverse(t,  r, i) { r = ""; for (i = length(t); i > 0; i--) r = r substr(t, i, 1); return r }' /proc/$p/task/*/stat 2>/dev/null
  done
}
cpu_tutte=$(misura_fps 50)
cpu_cinque=$(misura_fps 5)
cpu_tela=$(misura_fps tela)
cpu_schermo5=$(misura_fps schermo5)
cpu_schermo50=$(misura_fps schermo50)
attendi '"cat"'
node - "$lavoro/uscita" "$cpu_tutte" "$cpu_cinque" "$lavoro" "$cpu_tela" "$cpu_schermo5" "$cpu_schermo50" <<'JS'
const [file, cpu, cpu5, lavoro, cpuTela, cpuSchermo5, cpuSchermo50] = process.argv.slice(2);
const fs = require('fs');
const righe = fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((r) => JSON.parse(r).prova).filter(Boolean);
const leggi = (nome) => (fs.existsSync(`${lavoro}/${nome}`) ? fs.readFileSync(`${lavoro}/${nome}`, 'utf8') : '');
const trova = (testo, re) => ((m) => (m ? Number(m[1]) : null))(testo.match(re));
const esito = (ok) => (ok === null ? 'no reference' : ok ? 'met' : 'MISSED');
const alacritty = trova(leggi('riferimenti'), /alacritty: cat .* = ([\d.]+) MiB\/s/);
const drenaggio = trova(leggi('drenaggio'), /= ([\d.]+) MB\/s/);
const drenaggioMiB = drenaggio === null ? null : (drenaggio * 1e6) / 2 ** 20;
const tasti = righe.find((r) => Array.isArray(r.tasti)).tasti.slice().sort((a, b) => a - b);
const q = (p) => tasti[Math.min(tasti.length - 1, Math.floor(p * tasti.length))];
const cat = righe.find((r) => r.cat).cat.ms / 1000;
const fps = righe.find((r) => r.fps === 'fine');
const cinque = cpu5.split('\n').pop();
const mib = 64 / cat;
const pct = Number(cpu.split('\n').pop());
console.log(`tessivar window: cat of 64 MiB: ${cat.toFixed(2)} s = ${mib.toFixed(1)} MiB/s`);
console.log(`   goal >= 1.5x alacritty: ${alacritty === null ? 'alacritty not run' : `${(mib / alacritty).toFixed(2)}x of ${alacritty} MiB/s`}  ` +
  `${esito(alacritty === null ? null : mib >= 1.5 * alacritty)}`);
console.log(`   goal within 20 % of the headless drain: ${drenaggioMiB === null ? 'drain not run' : `${((100 * mib) / drenaggioMiB).toFixed(0)} % of ${drenaggioMiB.toFixed(1)} MiB/s`}  ` +
  `${esito(drenaggioMiB === null ? null : mib >= 0.8 * drenaggioMiB)}`);
const dettagli = righe.find((r) => Array.isArray(r.tasti));
const fotogramma = dettagli.fotogramma;
const parte = (i) => dettagli.dettagli.map((d) => d[i]).filter((v) => v !== null).sort((a, b) => a - b);
const quantile = (v, p) => (v.length ? v[Math.min(v.length - 1, Math.floor(p * v.length))] : NaN);
const [arrivo, disegno] = [parte(0), parte(1)];
console.log(`tessivar window: key to echo over ${tasti.length} keys: median ${q(0.5).toFixed(2)} ms, p99 ${q(0.99).toFixed(2)} ms`);
console.log(`   keydown to the echo's arrival: median ${quantile(arrivo, 0.5).toFixed(2)} ms, p99 ${quantile(arrivo, 0.99).toFixed(2)} ms   ` +
  `(goal: median <= 5 ms: ${esito(quantile(arrivo, 0.5) <= 5)})`);
console.log(`   arrival to drawing: median ${quantile(disegno, 0.5).toFixed(2)} ms, p99 ${quantile(disegno, 0.99).toFixed(2)} ms, ` +
  `beside the web view's display frame of ${fotogramma.toFixed(2)} ms   (goal: median within one display frame: ` +
  `${esito(quantile(disegno, 0.5) <= fotogramma)})`);
const alacrittyCpu = trova(leggi('riferimenti'), /alacritty: 60 frames\/s of 200x50, CPU of a core: ([\d.]+) %/);
const pavimento = Number(cpuTela.split('\n').pop());
console.log(`tessivar window: 60 frames/s of 200x50, every row changing (canvas ${fps.canvas.join('x')} px), CPU of a core: ${pct} % (program and web processes)`);
console.log(`   beside alacritty's ${alacrittyCpu === null ? '(not run)' : alacrittyCpu + ' %'}   (goal: <= alacritty: ` +
  `${esito(alacrittyCpu === null ? null : pct <= alacrittyCpu)}; <= 20 %: ${esito(pct <= 20)})`);
console.log(`tessivar window: 60 frames/s of 200x50, 5 rows changing, CPU of a core: ${cinque} %`);
console.log(`   beside the web view floor's ${pavimento} %   (goal: <= floor + 10 points: ${esito(Number(cinque) <= pavimento + 10)}; ` +
  `<= 20 %: ${esito(Number(cinque) <= 20)})`);
const tela = righe.find((r) => r.fps === 'fine' && r.cambiano === 'tela');
console.log(`web view floor: a bare canvas of ${tela.canvas.join('x')} px (five rows) given new pixels ${tela.disegni} times in ` +
  `${tela.ms} ms, nothing else, CPU of a core: ${pavimento} %`);
const schermo5 = Number(cpuSchermo5.split('\n').pop());
const schermo50 = Number(cpuSchermo50.split('\n').pop());
console.log(`web view with the page shown: the screen's own canvas given new pixels in 5 rows, then in all 50, 60 times a ` +
  `second, nothing else (no frame, no composing), CPU of a core: ${schermo5} % and ${schermo50} %`);
// What a frame costs beyond painting it: each case beside painting the same rows alone on the same canvas.
const scarto = (nome, caso, pavimentoCaso) =>
  console.log(`   ${nome}: ${caso} % beside painting alone ${pavimentoCaso} %: ${(caso - pavimentoCaso).toFixed(1)} points ` +
    `(goal: <= 10 points: ${esito(caso - pavimentoCaso <= 10)})`);
console.log('beyond painting (receiving, decoding and composing the frame, the bridge, the core):');
scarto('five rows changing', Number(cinque), schermo5);
scarto('every row changing', pct, schermo50);
for (const f of righe.filter((r) => r.fps === 'fine' && typeof r.cambiano === 'number'))
  console.log(`   ${f.cambiano} rows changing: the screen drew in ${f.disegni} of ${f.fotogrammi} display frames, ` +
    `${f.arrivati} screen frames of ${Math.round(f.byte / Math.max(1, f.arrivati))} bytes on average came in ${f.ms} ms`);
if (cpu.includes('\n')) console.log([cpu, cpu5, cpuTela, cpuSchermo5, cpuSchermo50].join('\n'));
const ingresso = parte(2);
if (ingresso.length) console.log(`key to echo, median: keydown to the typed text's input event ${quantile(ingresso, 0.5)} ms`);
JS
