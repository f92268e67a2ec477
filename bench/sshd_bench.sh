# Sourced by the benchmark scripts: one sshd on loopback for the shared test user, with its own config, host key and
# a fresh user key, in a temporary folder that goes with the script.
#   sshd_bench_avvia [extra sshd_config lines...]  sets $cartella (the folder) and $porta; the key is $cartella/utente
#   sshd_bench_agent                                 an ssh-agent holding that key, at $cartella/agent.sock
#   sshd_bench_testo FILE BYTES                      a text file a user would cat: printable lines of 76 characters
utente=tessivar-prova
cartella=$(mktemp -d)
trap 'kill "$(cat "$cartella/sshd.pid" 2>/dev/null)" "$(cat "$cartella/agent.pid" 2>/dev/null)" 2>/dev/null || true; rm -rf "$cartella"' EXIT

porta_libera() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

sshd_bench_avvia() {
  id -u "$utente" >/dev/null 2>&1 || useradd -m -s /bin/sh "$utente"
  # A new account is locked, which sshd refuses without PAM: it gets the password the tests give it.
  echo "$utente:Prova-di-Tessivar-1" | chpasswd
  mkdir -p /run/sshd
  chmod 755 "$cartella"
  ssh-keygen -q -t ed25519 -N '' -f "$cartella/host"
  ssh-keygen -q -t ed25519 -N '' -f "$cartella/utente"
  cp "$cartella/utente.pub" "$cartella/authorized_keys"
  chmod 644 "$cartella/authorized_keys"
  porta=$(porta_libera)
  {
    printf '%s\n' "Port $porta" "ListenAddress 127.0.0.1" "HostKey $cartella/host" "PidFile $cartella/sshd.pid" \
      "UsePAM no" "PasswordAuthentication no" "AuthorizedKeysFile $cartella/authorized_keys" "StrictModes no" \
      "AllowUsers $utente" "LogLevel ERROR"
    printf '%s\n' "$@"
  } > "$cartella/sshd_config"
  /usr/sbin/sshd -f "$cartella/sshd_config" -E "$cartella/sshd.log"
  for _ in $(seq 100); do [ -s "$cartella/sshd.pid" ] && break; sleep 0.05; done
}

sshd_bench_agent() {
  ssh-agent -a "$cartella/agent.sock" -s | sed -n 's/^SSH_AGENT_PID=\([0-9]*\).*/\1/p' > "$cartella/agent.pid"
  SSH_AUTH_SOCK="$cartella/agent.sock" ssh-add -q "$cartella/utente"
}

sshd_bench_testo() {
  (set +o pipefail; head -c $(($2 / 4 * 3)) /dev/urandom | base64 -w 76 | head -c "$2" > "$1")
  chmod 644 "$1"
}
