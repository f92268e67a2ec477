#!/usr/bin/env bash
# Five SSH terminal sessions at 200x50 through term_apri_ssh in tessivar-prova, against one sshd started here on
# loopback (own config and host key, the shared test user, a fresh key in an agent). Each session cats 12,000 lines
# of 180 characters with a colour change per line, which fills its 10,000-line history; then the core's resident
# memory is printed beside its idle figure, and one session's view is scrolled from the bottom of its history to
# the top a page at a time. Needs a build with tests (TESSIVAR_PROVA names tessivar-prova).
set -euo pipefail
radice=$(cd "$(dirname "$0")/.." && pwd)
prova="${TESSIVAR_PROVA:-$radice/build/strumenti/tessivar-prova}"
[ -x "$prova" ] || { echo "no $prova: build tessivar-prova first"; exit 0; }
source "$radice/bench/sshd_bench.sh"
sshd_bench_avvia "MaxSessions 20" "MaxStartups 20"
# The output: 12,000 lines of 180 letters and spaces, each in a colour of its own.
python3 - "$cartella/uscita" <<'PY'
import random, sys
g = random.Random(5)
with open(sys.argv[1], "w") as f:
    for i in range(12000):
        riga = "".join(g.choice("abcdefghijklmnopqrstuvwxyz     ") for _ in range(180))
        f.write("\x1b[3%dm%s\x1b[0m\n" % (1 + i % 7, riga))
PY
chmod 644 "$cartella/uscita"
sshd_bench_agent
SSH_AUTH_SOCK="$cartella/agent.sock" dbus-run-session -- sh -c "printf %s bench | gnome-keyring-daemon --unlock \
  --components=secrets >/dev/null; python3 '$radice/bench/sessioni_prova.py' '$prova' $porta $utente '$cartella/uscita'"
