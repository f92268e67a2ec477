#!/usr/bin/env bash
# Drain of `cat` of a 256 MB file through our SSH terminal channel beside OpenSSH's `ssh host cat file > /dev/null`,
# both against one sshd started here on loopback (own config and host key, the shared test user, a fresh key); then
# the same drain through term_apri_ssh in tessivar-prova (needs a build with tests; TESSIVAR_PROVA names it).
set -euo pipefail
radice=$(cd "$(dirname "$0")/.." && pwd)
bench="${BENCH_SSH_CAT:-$radice/build-bench/bench/bench_ssh_cat}"
prova="${TESSIVAR_PROVA:-$radice/build/strumenti/tessivar-prova}"
utente=tessivar-prova
dimensione=$((256 * 1024 * 1024))
cartella=$(mktemp -d)
trap 'kill "$(cat "$cartella/sshd.pid" 2>/dev/null)" "$(cat "$cartella/agent.pid" 2>/dev/null)" 2>/dev/null || true; rm -rf "$cartella"' EXIT
id -u "$utente" >/dev/null 2>&1 || useradd -m -s /bin/sh "$utente"
mkdir -p /run/sshd
chmod 755 "$cartella"
ssh-keygen -q -t ed25519 -N '' -f "$cartella/host"
ssh-keygen -q -t ed25519 -N '' -f "$cartella/utente"
cp "$cartella/utente.pub" "$cartella/authorized_keys"
chmod 644 "$cartella/authorized_keys"
# Text, as a file a user would cat: printable lines of 76 characters.
(set +o pipefail; head -c $((dimensione / 4 * 3)) /dev/urandom | base64 -w 76 | head -c "$dimensione" > "$cartella/grande")
chmod 644 "$cartella/grande"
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
FINE
/usr/sbin/sshd -f "$cartella/sshd_config" -E "$cartella/sshd.log"
for _ in $(seq 100); do [ -s "$cartella/sshd.pid" ] && break; sleep 0.05; done
TESSIVAR_BENCH_SSH="127.0.0.1 $porta $utente $cartella/utente $cartella/grande $dimensione" "$bench"
if [ -x "$prova" ]; then
  ssh-agent -a "$cartella/agent.sock" -s | sed -n 's/^SSH_AGENT_PID=\([0-9]*\).*/\1/p' > "$cartella/agent.pid"
  SSH_AUTH_SOCK="$cartella/agent.sock" ssh-add -q "$cartella/utente"
  SSH_AUTH_SOCK="$cartella/agent.sock" dbus-run-session -- sh -c "printf %s bench | gnome-keyring-daemon --unlock \
    --components=secrets >/dev/null; python3 '$radice/bench/ssh_cat_prova.py' '$prova' $porta $utente \
    '$cartella/grande' $dimensione"
fi
