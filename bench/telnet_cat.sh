#!/usr/bin/env bash
# Drain of a 256 MiB text file through a Telnet session (from a loopback server of the script) into the terminal
# model until the session's `fine`, beside `cat` of the same file through an SSH session (sshd on loopback), both
# in one tessivar-prova (needs a build with tests; TESSIVAR_PROVA names it). Goal: Telnet at least 1.5 times the
# SSH figure, since no cipher is on its way.
set -euo pipefail
radice=$(cd "$(dirname "$0")/.." && pwd)
prova="${TESSIVAR_PROVA:-$radice/build/strumenti/tessivar-prova}"
utente=tessivar-prova
dimensione=${BENCH_DIMENSIONE:-$((256 * 1024 * 1024))}
cartella=$(mktemp -d)
trap 'kill "$(cat "$cartella/sshd.pid" 2>/dev/null)" "$(cat "$cartella/agent.pid" 2>/dev/null)" 2>/dev/null || true; rm -rf "$cartella"' EXIT
[ -x "$prova" ] || { echo "skipped: no tessivar-prova at $prova (build with tests first)"; exit 0; }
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
libera() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
porta_ssh=$(libera)
cat > "$cartella/sshd_config" <<FINE
Port $porta_ssh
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
ssh-agent -a "$cartella/agent.sock" -s | sed -n 's/^SSH_AGENT_PID=\([0-9]*\).*/\1/p' > "$cartella/agent.pid"
SSH_AUTH_SOCK="$cartella/agent.sock" ssh-add -q "$cartella/utente"
SSH_AUTH_SOCK="$cartella/agent.sock" dbus-run-session -- sh -c "printf %s bench | gnome-keyring-daemon --unlock \
  --components=secrets >/dev/null; python3 '$radice/bench/telnet_cat_prova.py' '$prova' $porta_ssh $utente \
  '$cartella/grande' $dimensione"
