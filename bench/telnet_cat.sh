#!/usr/bin/env bash
# Drain of a 256 MiB text file through a Telnet session (from a loopback server of the script) into the terminal
# model until the session's `fine`, beside `cat` of the same file through an SSH session (sshd on loopback), both
# in one tessivar-prova (needs a build with tests; TESSIVAR_PROVA names it). Goal: Telnet at least 1.5 times the
# SSH figure, since no cipher is on its way.
set -euo pipefail
radice=$(cd "$(dirname "$0")/.." && pwd)
prova="${TESSIVAR_PROVA:-$radice/build/strumenti/tessivar-prova}"
dimensione=${BENCH_DIMENSIONE:-$((256 * 1024 * 1024))}
[ -x "$prova" ] || { echo "skipped: no tessivar-prova at $prova (build with tests first)"; exit 0; }
source "$radice/bench/sshd_bench.sh"
sshd_bench_avvia
porta_ssh=$porta
sshd_bench_testo "$cartella/grande" "$dimensione"
sshd_bench_agent
SSH_AUTH_SOCK="$cartella/agent.sock" dbus-run-session -- sh -c "printf %s bench | gnome-keyring-daemon --unlock \
  --components=secrets >/dev/null; python3 '$radice/bench/telnet_cat_prova.py' '$prova' $porta_ssh $utente \
  '$cartella/grande' $dimensione"
