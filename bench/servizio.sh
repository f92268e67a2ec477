#!/usr/bin/env bash
# Sync server load: 100 concurrent clients on loopback, small uploads and snapshot reads, on SQLite (one instance)
# and on PostgreSQL (one instance, then two sharing the database). Each phase runs SECONDI seconds (default 5).
# Goals: >= 2,000 uploads/s on one instance with p99 <= 50 ms; two PostgreSQL instances >= 1.6x one.
set -euo pipefail
radice=$(cd "$(dirname "$0")/.." && pwd)
costruzione=${TESSIVAR_COSTRUZIONE_BENCH:-$radice/build-bench}
binario=$costruzione/servizio/tessivar-sync
secondi=${SECONDI:-5}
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

node "$radice/prove/node/provider_oidc.mjs" --porta 0 >"$cartella/provider" 2>/dev/null &
processi+=($!)
for _ in $(seq 50); do grep -q '^issuer' "$cartella/provider" && break; sleep 0.1; done
issuer=$(awk '/^issuer/{print $2}' "$cartella/provider")

avvia() {  # avvia STORAGE NAME -> prints the port
  "$binario" --issuer "$issuer" --ascolta 127.0.0.1:0 --archivio "$1" --richieste-al-secondo 100000 \
    >"$cartella/$2.out" 2>"$cartella/$2.err" &
  processi+=($!)
  for _ in $(seq 50); do grep -q '^ascolta' "$cartella/$2.out" && break; sleep 0.1; done
  awk '/^ascolta/{print $2}' "$cartella/$2.out"
}

misura() {  # misura LABEL PORT...
  local etichetta=$1; shift
  node "$radice/bench/servizio_carico.mjs" "$issuer" "$secondi" "$@" 2>/dev/null |
    sed "s/^/$etichetta /"
}

echo "reference: sincronizza >= 2000/s with p99 <= 50 ms on one instance; two PostgreSQL instances >= 1.6x one"
misura "sqlite, 1 instance:" "$(avvia "sqlite:$cartella/sync.db" sqlite)"
postgres_avvia "$cartella/pg"
misura "postgresql, 1 instance:" "$(avvia "postgresql:$POSTGRES_CONNINFO" pg1)"
misura "postgresql, 2 instances:" "$(avvia "postgresql:$POSTGRES_CONNINFO" pg2)" "$(avvia "postgresql:$POSTGRES_CONNINFO" pg3)"
