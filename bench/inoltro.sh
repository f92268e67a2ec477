#!/usr/bin/env bash
# 1 GiB through our local forward beside OpenSSH's `ssh -N -L`, and 100 connections at once through our SOCKS
# listener, against one sshd started here on loopback (own config and host key, the shared test user, a fresh key).
set -euo pipefail
radice=$(cd "$(dirname "$0")/.." && pwd)
bench="${BENCH_INOLTRO:-$radice/build-bench/bench/bench_inoltro}"
utente=tessivar-prova
cartella=$(mktemp -d)
trap 'kill "$(cat "$cartella/sshd.pid" 2>/dev/null)" 2>/dev/null || true; rm -rf "$cartella"' EXIT
id -u "$utente" >/dev/null 2>&1 || useradd -m -s /bin/sh "$utente"
mkdir -p /run/sshd
chmod 755 "$cartella"
ssh-keygen -q -t ed25519 -N '' -f "$cartella/host"
ssh-keygen -q -t ed25519 -N '' -f "$cartella/utente"
cp "$cartella/utente.pub" "$cartella/authorized_keys"
chmod 644 "$cartella/authorized_keys"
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
AllowTcpForwarding yes
MaxStartups 200
LogLevel ERROR
FINE
/usr/sbin/sshd -f "$cartella/sshd_config" -E "$cartella/sshd.log"
for _ in $(seq 100); do [ -s "$cartella/sshd.pid" ] && break; sleep 0.05; done
TESSIVAR_BENCH_INOLTRO="127.0.0.1 $porta $utente $cartella/utente" ${BENCH_PREFISSO:-} "$bench" "$@"
