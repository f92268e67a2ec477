#!/usr/bin/env bash
# Sync server load: 100 concurrent clients on loopback, small uploads and snapshot reads, on SQLite (one instance)
# and on PostgreSQL (one instance, then two sharing the database). Each phase runs SECONDI seconds (default 5); the
# whole round is repeated RIPETIZIONI times (default 3) and the medians are printed at the end.
# Goals: >= 2,000 uploads/s on one instance with p99 <= 50 ms; two PostgreSQL instances >= 1.6x one.
#
# Every part has cores of its own, so that one part cannot slow another: the load generator and the identity
# provider on CPU_CARICO (default 0-1, a worker thread per core), PostgreSQL on CPU_PG (default 2-5), each server
# instance on one core of CPU_ISTANZE (default "6 7"). Beside each upload phase the script prints the CPU time each
# part spent per upload, which names the part that sets the pace.
set -euo pipefail
radice=$(cd "$(dirname "$0")/.." && pwd)
costruzione=${TESSIVAR_COSTRUZIONE_BENCH:-$radice/build-bench}
binario=$costruzione/servizio/tessivar-sync
secondi=${SECONDI:-5}
ripetizioni=${RIPETIZIONI:-3}
cpu_carico=${CPU_CARICO:-0-1}
cpu_pg=${CPU_PG:-2-5}
read -r -a cpu_istanze <<<"${CPU_ISTANZE:-6 7}"
[ -x "$binario" ] || cmake --build "$costruzione" --target tessivar-sync >/dev/null
source "$radice/scripts/postgres_prova.sh"
cartella=$(mktemp -d)
chmod 755 "$cartella"
processi=()
ferma_tutto() {
  for p in "${processi[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  postgres_ferma
  rm -rf "$cartella"
}
trap ferma_tutto EXIT

taskset -c "$cpu_carico" node "$radice/prove/node/provider_oidc.mjs" --porta 0 >"$cartella/provider" 2>/dev/null &
processi+=($!)
for _ in $(seq 300); do grep -q '^issuer' "$cartella/provider" && break; sleep 0.1; done
issuer=$(awk '/^issuer/{print $2}' "$cartella/provider")

avvia() {  # avvia NAME STORAGE CORE: one instance; its port goes to NAME.porta, its pid to the list of instances
  taskset -c "$3" "$binario" --issuer "$issuer" --ascolta 127.0.0.1:0 --archivio "$2" --richieste-al-secondo 100000 \
    >"$cartella/$1.out" 2>"$cartella/$1.err" &
  processi+=($!)
  echo $! >>"$cartella/istanze"
  for _ in $(seq 100); do grep -q '^ascolta' "$cartella/$1.out" && break; sleep 0.1; done
  awk '/^ascolta/{print $2}' "$cartella/$1.out" >"$cartella/$1.porta"
}
porta() { cat "$cartella/$1.porta"; }
istanze() { cat "$cartella/istanze" 2>/dev/null || true; }
ferma_istanze() {
  for p in $(istanze); do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -f "$cartella/istanze"
}

# PostgreSQL on its cores: the postmaster and its helpers now, the backends it forks later inherit them.
pg_pids() {
  local m
  m=$(head -1 "$cartella/pg/dati/postmaster.pid" 2>/dev/null) || return 0
  echo "$m" $(pgrep -P "$m")
}
postgres_sui_suoi_core() { for p in $(pg_pids); do taskset -pc "$cpu_pg" "$p" >/dev/null; done; }
# Every PostgreSQL measurement starts from an empty database of its own and a checkpoint just made, so that one
# and two instances meet the same conditions (not the tables and dead rows of the runs before).
database_nuovo() {  # database_nuovo NAME -> prints the connection string of a fresh database
  "$pg_bin/psql" "$POSTGRES_CONNINFO" -qc "CREATE DATABASE $1" -c "CHECKPOINT" >/dev/null
  echo "$POSTGRES_CONNINFO dbname=$1"
}

tempo_cpu() {  # tempo_cpu PID... -> clock ticks of user and system time, all threads
  local t=0 p
  for p in "$@"; do [ -r "/proc/$p/stat" ] && t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0))); done
  echo "$t"
}

misura() {  # misura LABEL PORT...: one run of the generator; prints its phases and the CPU per upload
  local etichetta=$1; shift
  local fili; fili=$(taskset -c "$cpu_carico" nproc)
  FILI=$fili taskset -c "$cpu_carico" node "$radice/bench/servizio_carico.mjs" "$issuer" "$secondi" "$@" \
    >"$cartella/carico" 2>"$cartella/fasi" &
  local generatore=$!
  for _ in $(seq 1200); do grep -q '^fase sincronizza' "$cartella/fasi" && break; sleep 0.05; done
  local a_i a_p a_g b_i b_p b_g
  a_i=$(tempo_cpu $(istanze)); a_p=$(tempo_cpu $(pg_pids)); a_g=$(tempo_cpu "$generatore")
  for _ in $(seq 1200); do grep -q '^fine sincronizza' "$cartella/fasi" && break; sleep 0.05; done
  b_i=$(tempo_cpu $(istanze)); b_p=$(tempo_cpu $(pg_pids)); b_g=$(tempo_cpu "$generatore")
  wait "$generatore"
  sed "s/^/$etichetta /" "$cartella/carico"
  local richieste
  richieste=$(sed -n 's/.*"fase":"sincronizza","richieste":\([0-9]*\).*/\1/p' "$cartella/carico")
  awk -v n="$richieste" -v hz="$(getconf CLK_TCK)" -v i=$((b_i - a_i)) -v p=$((b_p - a_p)) -v g=$((b_g - a_g)) \
    -v e="$etichetta" 'BEGIN { if (n > 0) printf "%s CPU per upload: server %.0f us, postgresql %.0f us, generator %.0f us\n",
      e, i * 1e6 / hz / n, p * 1e6 / hz / n, g * 1e6 / hz / n }'
  sed -n 's/.*"fase":"sincronizza".*"al_secondo":\([0-9]*\).*"p99_ms":\([0-9.]*\).*/\1 \2/p' "$cartella/carico" \
    >>"$cartella/esiti.$etichetta"
}

mediana() {  # mediana FILE COLUMN
  sort -n -k"$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

echo "reference: sincronizza >= 2000/s with p99 <= 50 ms on one instance; two PostgreSQL instances >= 1.6x one"
echo "cores: generator and provider $cpu_carico, postgresql $cpu_pg, instances ${cpu_istanze[*]}; $(uptime | sed 's/.*\(load average\)/\1/')"
postgres_avvia "$cartella/pg"
postgres_sui_suoi_core
for giro in $(seq "$ripetizioni"); do
  rm -f "$cartella/sync.db"*
  avvia sqlite "sqlite:$cartella/sync.db" "${cpu_istanze[0]}"
  misura sqlite1 "$(porta sqlite)"
  ferma_istanze
  db=$(database_nuovo "uno$giro")
  avvia pg1 "postgresql:$db" "${cpu_istanze[0]}"
  misura postgresql1 "$(porta pg1)"
  ferma_istanze
  db=$(database_nuovo "due$giro")
  avvia pg1 "postgresql:$db" "${cpu_istanze[0]}"
  avvia pg2 "postgresql:$db" "${cpu_istanze[1]}"
  misura postgresql2 "$(porta pg1)" "$(porta pg2)"
  ferma_istanze
done
echo "medians of $ripetizioni runs ($(uptime | sed 's/.*\(load average\)/\1/')):"
for e in sqlite1 postgresql1 postgresql2; do
  echo "  $e: uploads $(mediana "$cartella/esiti.$e" 1)/s, p99 $(mediana "$cartella/esiti.$e" 2) ms"
done
awk -v a="$(mediana "$cartella/esiti.postgresql1" 1)" -v b="$(mediana "$cartella/esiti.postgresql2" 1)" \
  'BEGIN { if (a > 0) printf "postgresql: two instances give %.2fx the uploads of one (reference >= 1.6x)\n", b / a }'
