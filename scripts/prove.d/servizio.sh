#!/usr/bin/env bash
# The sync server's HTTP tests against the real OpenID Connect provider: on SQLite, then on Debian's PostgreSQL
# server started here on a private socket (as a dedicated user when run as root: postgres refuses root).
set -euo pipefail
radice=${TESSIVAR_RADICE:-$(cd "$(dirname "$0")/../.." && pwd)}
costruzione=${TESSIVAR_COSTRUZIONE:-$radice/build}
binario=$costruzione/servizio/tessivar-sync
source "$radice/scripts/postgres_prova.sh"
# A node_modules from before the provider joined the lockfile lacks it.
[ -d "$radice/prove/node/node_modules/oidc-provider" ] ||
  (cd "$radice/prove/node" && npm ci --no-audit --no-fund --loglevel=error)

cartella=$(mktemp -d)
trap 'postgres_ferma; rm -rf "$cartella"' EXIT
chmod 755 "$cartella"

# The two storages' suites run side by side (each mostly waits on timers); each line names its storage. On each,
# the endpoints' suite, then the one of hostile clients, then the one of memory under large bodies and answers, then
# the one of one account's worst beside the others, then the table of hostile shapes and what another account gets
# beside each, then the one of the stop (which stops PostgreSQL for a while: nothing else may use it meanwhile).
# Each suite ends within 20 minutes (a guard far above its length under a sanitizer): a hang is a failure, not a stall.
suite() {  # suite NAME STORAGE
  local esito=0
  timeout -k 10 1200 node "$radice/prove/node/servizio_http.mjs" "$binario" "$2" 2>&1 | sed -u "s/^/[$1] /" || esito=1
  timeout -k 10 1200 node "$radice/prove/node/servizio_ostile.mjs" "$binario" "$2" 2>&1 | sed -u "s/^/[$1] /" || esito=1
  timeout -k 10 1200 node "$radice/prove/node/servizio_memoria.mjs" "$binario" "$2" 2>&1 | sed -u "s/^/[$1] /" || esito=1
  timeout -k 10 1200 node "$radice/prove/node/servizio_equo.mjs" "$binario" "$2" 2>&1 | sed -u "s/^/[$1] /" || esito=1
  timeout -k 10 1200 node "$radice/prove/node/servizio_ammissione.mjs" "$binario" "$2" 2>&1 | sed -u "s/^/[$1] /" || esito=1
  timeout -k 10 1200 node "$radice/prove/node/servizio_arresto.mjs" "$binario" "$2" 2>&1 | sed -u "s/^/[$1] /" || esito=1
  return $esito
}
suite sqlite "sqlite:$cartella/sync.db" &
su_sqlite=$!
postgres_avvia "$cartella/pg"
suite postgresql "postgresql:$POSTGRES_CONNINFO" &
su_postgres=$!
esito=0
wait $su_sqlite || esito=1
wait $su_postgres || esito=1
exit $esito
