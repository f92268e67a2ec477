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
utente=tessivar-prova
cartella=$(mktemp -d)
trap 'kill "$(cat "$cartella/sshd.pid" 2>/dev/null)" "$(cat "$cartella/agent.pid" 2>/dev/null)" 2>/dev/null || true; rm -rf "$cartella"' EXIT
id -u "$utente" >/dev/null 2>&1 || useradd -m -s /bin/sh "$utente"
mkdir -p /run/sshd
chmod 755 "$cartella"
ssh-keygen -q -t ed25519 -N '' -f "$cartella/host"
ssh-keygen -q -t ed25519 -N '' -f "$cartella/utente"
cp "$cartella/utente.pub" "$cartella/authorized_keys"
chmod 644 "$cartella/authorized_keys"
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
porta=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$cartella/sshd_config" <<FINE
Port $porta
ListenAddress 127.0.0.1
HostKey $cartella/host
PidFile $cartella/sshd.pid
UsePAM no
PasswordAuthentication no
AuthorizedKeysFile $cartella/authorized_keys
StrictModes no
AllowUsers $utente
LogLevel ERROR
MaxSessions 20
MaxStartups 20
FINE
/usr/sbin/sshd -f "$cartella/sshd_config" -E "$cartella/sshd.log"
for _ in $(seq 100); do [ -s "$cartella/sshd.pid" ] && break; sleep 0.05; done
ssh-agent -a "$cartella/agent.sock" -s | sed -n 's/^SSH_AGENT_PID=\([0-9]*\).*/\1/p' > "$cartella/agent.pid"
SSH_AUTH_SOCK="$cartella/agent.sock" ssh-add -q "$cartella/utente"
SSH_AUTH_SOCK="$cartella/agent.sock" dbus-run-session -- sh -c "printf %s bench | gnome-keyring-daemon --unlock \
  --components=secrets >/dev/null; python3 '$radice/bench/sessioni_prova.py' '$prova' $porta $utente '$cartella/uscita'"
