#!/usr/bin/env bash
# The sync server's HTTP tests against the real OpenID Connect provider: on SQLite, then on Debian's PostgreSQL
# server started here on a private socket (as a dedicated user when run as root: postgres refuses root).
set -euo pipefail
radice=${TESSIVAR_RADICE:-$(cd "$(dirname "$0")/../.." && pwd)}
costruzione=${TESSIVAR_COSTRUZIONE:-$radice/build}
binario=$costruzione/servizio/tessivar-sync
source "$radice/scripts/postgres_prova.sh"

cartella=$(mktemp -d)
trap 'postgres_ferma; rm -rf "$cartella"' EXIT
chmod 755 "$cartella"

node "$radice/prove/node/servizio_http.mjs" "$binario" "sqlite:$cartella/sync.db"
postgres_avvia "$cartella/pg"
node "$radice/prove/node/servizio_http.mjs" "$binario" "postgresql:$POSTGRES_CONNINFO"
