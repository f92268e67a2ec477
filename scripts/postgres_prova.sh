# Sourced: postgres_avvia DIR starts Debian's PostgreSQL server in DIR, listening only on a Unix socket there,
# and sets POSTGRES_CONNINFO; postgres_ferma stops it. As root the server runs as the user "tessivar-pg".
pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
postgres_dir=

postgres_come() {
  if [ "$(id -u)" = 0 ]; then runuser -u tessivar-pg -- "$@"; else "$@"; fi
}

postgres_avvia() {
  postgres_dir=$1
  [ -x "$pg_bin/initdb" ] || { echo "Debian's postgresql server is missing" >&2; return 1; }
  # Two runs may start at once: the one that loses the race (or finds the user database locked) tries again.
  local prova
  for prova in $(seq 50); do
    [ "$(id -u)" != 0 ] || id tessivar-pg >/dev/null 2>&1 && break
    useradd --system --no-create-home --shell /usr/sbin/nologin tessivar-pg 2>/dev/null && break
    sleep 0.2
  done
  mkdir -p "$postgres_dir"
  [ "$(id -u)" = 0 ] && chown tessivar-pg "$postgres_dir"
  postgres_come "$pg_bin/initdb" -D "$postgres_dir/dati" -U tessivar --auth=trust -E UTF8 --locale=C.UTF-8 >/dev/null
  postgres_come "$pg_bin/pg_ctl" -D "$postgres_dir/dati" -l "$postgres_dir/log" -w -o \
    "-c listen_addresses='' -k $postgres_dir -c max_connections=300 -c fsync=on" start >/dev/null
  export POSTGRES_CONNINFO="host=$postgres_dir dbname=postgres user=tessivar"
}

postgres_ferma() {
  [ -n "$postgres_dir" ] && [ -f "$postgres_dir/dati/postmaster.pid" ] &&
    postgres_come "$pg_bin/pg_ctl" -D "$postgres_dir/dati" -m fast stop >/dev/null || true
}
