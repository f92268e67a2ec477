#!/usr/bin/env bash
# Drain of `cat` of a 256 MB file through our SSH terminal channel beside OpenSSH's `ssh host cat file > /dev/null`,
# both against one sshd started here on loopback (own config and host key, the shared test user, a fresh key); then
# the same drain through term_apri_ssh in tessivar-prova (needs a build with tests; TESSIVAR_PROVA names it).
set -euo pipefail
radice=$(cd "$(dirname "$0")/.." && pwd)
bench="${BENCH_SSH_CAT:-$radice/build-bench/bench/bench_ssh_cat}"
prova="${TESSIVAR_PROVA:-$radice/build/strumenti/tessivar-prova}"
dimensione=$((256 * 1024 * 1024))
source "$radice/bench/sshd_bench.sh"
sshd_bench_avvia
sshd_bench_testo "$cartella/grande" "$dimensione"
TESSIVAR_BENCH_SSH="127.0.0.1 $porta $utente $cartella/utente $cartella/grande $dimensione" "$bench"
if [ -x "$prova" ]; then
  sshd_bench_agent
  SSH_AUTH_SOCK="$cartella/agent.sock" dbus-run-session -- sh -c "printf %s bench | gnome-keyring-daemon --unlock \
    --components=secrets >/dev/null; python3 '$radice/bench/ssh_cat_prova.py' '$prova' $porta $utente \
    '$cartella/grande' $dimensione"
fi
