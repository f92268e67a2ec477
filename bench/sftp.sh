#!/usr/bin/env bash
# 1 GiB SFTP download and upload through our engine alone and through the command a user's click runs
# (sftp_scarica / sftp_carica in tessivar-prova, the handle already open, bench/sftp_comando.py), beside OpenSSH's
# `sftp -b` and PuTTY's `psftp`, all against one sshd (internal-sftp) started here on loopback, then the same through
# a 20 ms round trip (our own delaying proxy: this kernel has no netem). Prints seconds, MiB/s, peak memory, the CPU
# seconds of the client and of the server (every sshd process of the connection, the SFTP one included, sampled by
# bench/cpu_albero.py), and our speed over OpenSSH's. OpenSSH, the engine and the command run in alternating rounds
# and the figures are their medians, so that a busy machine weighs on all alike; each round's ratios are printed too.
# TESSIVAR_SFTP_MIB sets the file size (default 1024), TESSIVAR_SFTP_GIRI the rounds (default 3),
# TESSIVAR_SFTP_RETI the networks (default "loopback 20ms"), TESSIVAR_SFTP_VERSI the directions (default "giu su").
# The command's rows need tessivar-prova (a build with tests; TESSIVAR_PROVA names it), a session bus and gnome-keyring.
set -euo pipefail
radice=$(cd "$(dirname "$0")/.." && pwd)
costruzione="${TESSIVAR_BENCH_BUILD:-$radice/build-bench}"
nostro="$costruzione/bench/sftp_trasferimento"
ritardo="$costruzione/bench/ritardo_tcp"
prova="${TESSIVAR_PROVA:-$costruzione/strumenti/tessivar-prova}"
giri=${TESSIVAR_SFTP_GIRI:-3}
utente=tessivar-prova
mib=${TESSIVAR_SFTP_MIB:-1024}
cartella=$(mktemp -d)
trap 'kill "$(cat "$cartella/sshd.pid" 2>/dev/null)" "$(cat "$cartella/ritardo.pid" 2>/dev/null)" "$(cat "$cartella/agent.pid" 2>/dev/null)" 2>/dev/null || true; rm -rf "$cartella"' EXIT
id -u "$utente" >/dev/null 2>&1 || useradd -m -s /bin/sh "$utente"
# A new account is locked, which sshd refuses without PAM: it gets the password the tests give it.
echo "$utente:Prova-di-Tessivar-1" | chpasswd
mkdir -p /run/sshd "$cartella/remoto" "$cartella/locale"
chmod 755 "$cartella"
chown "$utente" "$cartella/remoto"
ssh-keygen -q -t ed25519 -N '' -f "$cartella/host"
ssh-keygen -q -t ed25519 -N '' -f "$cartella/utente"
putty=0
if command -v psftp > /dev/null && command -v puttygen > /dev/null; then
  putty=1
  puttygen "$cartella/utente" -O private -o "$cartella/utente.ppk"
fi
cp "$cartella/utente.pub" "$cartella/authorized_keys"
chmod 644 "$cartella/authorized_keys"
head -c $((mib * 1024 * 1024)) /dev/urandom > "$cartella/remoto/grande"
chown "$utente" "$cartella/remoto/grande"
cp "$cartella/remoto/grande" "$cartella/locale/sorgente"
atteso=$(sha256sum < "$cartella/remoto/grande" | cut -d' ' -f1)
libera() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
porta=$(libera)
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
Subsystem sftp internal-sftp
LogLevel ERROR
FINE
/usr/sbin/sshd -f "$cartella/sshd_config" -E "$cartella/sshd.log"
for _ in $(seq 100); do [ -s "$cartella/sshd.pid" ] && break; sleep 0.05; done
porta_lenta=$(libera)
"$ritardo" "$porta_lenta" "$porta" 10 & echo $! > "$cartella/ritardo.pid"
impronta=$(ssh-keygen -l -E sha256 -f "$cartella/host.pub" | cut -d' ' -f2)
ssh-agent -a "$cartella/agent.sock" -s | sed -n 's/^SSH_AGENT_PID=\([0-9]*\).*/\1/p' > "$cartella/agent.pid"
SSH_AUTH_SOCK="$cartella/agent.sock" ssh-add -q "$cartella/utente"
remoto="$cartella/remoto"

# Runs one transfer; prints "seconds peak-KiB client-CPU server-CPU" and checks the copy's SHA-256. A run past the
# limit prints "- - - -" (psftp's uploads to internal-sftp slow down the longer they run).
limite=${TESSIVAR_SFTP_LIMITE:-300}
misura() {
  local copia=$1; shift
  rm -f "$copia"
  local inizio fine esito=0
  # The server's CPU: every process under sshd's listener (the connection's, the SFTP one included).
  touch "$cartella/in_corso"
  python3 "$radice/bench/cpu_albero.py" "$(cat "$cartella/sshd.pid")" "$cartella/in_corso" > "$cartella/server" &
  local campionatore=$!
  inizio=$(date +%s.%N)
  timeout "$limite" /usr/bin/time -f '%M %U %S' -o "$cartella/memoria" "$@" > "$cartella/uscita" 2>&1 || esito=$?
  fine=$(date +%s.%N)
  # The connection's processes end after the client: wait until the listener has none left.
  for _ in $(seq 250); do pgrep -P "$(cat "$cartella/sshd.pid")" > /dev/null || break; sleep 0.02; done
  rm -f "$cartella/in_corso"
  wait "$campionatore"
  if [ $esito = 124 ]; then echo "- - - -"; return 0; fi
  [ $esito = 0 ] || { cat "$cartella/uscita" >&2; return 1; }
  [ "$(sha256sum < "$copia" | cut -d' ' -f1)" = "$atteso" ] || { echo "SHA-256 differs: $*" >&2; return 1; }
  local kib u s
  read -r kib u s < "$cartella/memoria"
  echo "$(echo "$fine - $inizio" | bc -l) $kib $(echo "$u + $s" | bc -l) $(cat "$cartella/server")"
}


# The command's transfer: tessivar-prova under a session bus with its keyring, the key in the agent. Prints what
# `misura` prints; the figures are the driver's own (the command alone, not the driver's start and the handle).
misura_comando() {
  local copia=$1 p=$2 verso=$3 remoto_=$4 locale_=$5 esito=0
  rm -f "$copia"
  touch "$cartella/in_corso"
  python3 "$radice/bench/cpu_albero.py" "$(cat "$cartella/sshd.pid")" "$cartella/in_corso" > "$cartella/server" &
  local campionatore=$!
  SSH_AUTH_SOCK="$cartella/agent.sock" HOME="$cartella" timeout "$limite" dbus-run-session -- sh -c "printf %s bench | \
    gnome-keyring-daemon --unlock --components=secrets >/dev/null; python3 '$radice/bench/sftp_comando.py' \
    '$prova' $p $utente $verso '$remoto_' '$locale_'" > "$cartella/uscita" 2> "$cartella/errori" || esito=$?
  for _ in $(seq 250); do pgrep -P "$(cat "$cartella/sshd.pid")" > /dev/null || break; sleep 0.02; done
  rm -f "$cartella/in_corso"
  wait "$campionatore"
  if [ $esito = 124 ]; then echo "- - - -"; return 0; fi
  [ $esito = 0 ] || { cat "$cartella/uscita" "$cartella/errori" >&2; return 1; }
  [ "$(sha256sum < "$copia" | cut -d' ' -f1)" = "$atteso" ] || { echo "SHA-256 differs: command $verso" >&2; return 1; }
  echo "$(tail -n 1 "$cartella/uscita") $(cat "$cartella/server")"
}

mediana() { printf '%s\n' "$@" | grep -v '^-$' | sort -g | awk '{a[NR]=$1} END {if (!NR) print "-"; else print (NR % 2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

riga() { # network direction name seconds KiB client-CPU server-CPU [reference-seconds]
  if [ "$4" = - ]; then printf '%-8s %-5s %-9s over %s s\n' "$1" "$2" "$3" "$limite"; return; fi
  printf '%-8s %-5s %-9s %8.2f s %9.1f MiB/s %7.1f MiB peak  CPU client %5.2f s server %5.2f s' "$1" "$2" "$3" "$4" \
    "$(echo "$mib / $4" | bc -l)" "$(echo "$5 / 1024" | bc -l)" "$6" "$7"
  if [ -n "${8:-}" ] && [ "$8" != - ]; then printf '   %.2fx OpenSSH' "$(echo "$8 / $4" | bc -l)"; fi
  printf '\n'
}

echo "SFTP, $mib MiB, one sshd with internal-sftp, $giri alternating rounds (load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs)"
comandi=1
[ -x "$prova" ] || { echo "no $prova: the command's rows are left out"; comandi=0; }
for rete in ${TESSIVAR_SFTP_RETI:-loopback 20ms}; do
  p=$porta; [ $rete = 20ms ] && p=$porta_lenta
  for verso in ${TESSIVAR_SFTP_VERSI:-giu su}; do
    if [ $verso = giu ]; then
      locale_="$cartella/locale/giu"; sorgente="$remoto/grande"; copia="$locale_"; copia_comando="$locale_"
      echo "get $sorgente $locale_" > "$cartella/batch"
      nostro_args=(giu 127.0.0.1 "$p" "$utente" "$cartella/utente" "$sorgente" "$locale_")
      comando_args=(giu "$sorgente" "$locale_")
    else
      copia="$remoto/su"; copia_comando="$remoto/sorgente"; rm -f "$copia"
      echo "put $cartella/locale/sorgente $copia" > "$cartella/batch"
      nostro_args=(su 127.0.0.1 "$p" "$utente" "$cartella/utente" "$copia" "$cartella/locale/sorgente")
      comando_args=(su "$copia_comando" "$cartella/locale/sorgente")
    fi
    t_os=(); t_no=(); t_co=(); rapporti=""
    for giro in $(seq "$giri"); do
      read -r t m_os c_os s_os < <(misura "$copia" sftp -q -b "$cartella/batch" -i "$cartella/utente" \
        -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -P "$p" "$utente@127.0.0.1")
      t_os+=("$t")
      read -r tn m_no c_no s_no < <(misura "$copia" "$nostro" "${nostro_args[@]}")
      t_no+=("$tn")
      tc=-
      if [ $comandi = 1 ]; then
        read -r tc m_co c_co s_co < <(misura_comando "$copia_comando" "$p" "${comando_args[@]}")
        t_co+=("$tc")
      fi
      rapporti+=" $(if [ "$tn" != - ] && [ "$t" != - ]; then printf '%.2f' "$(echo "$t / $tn" | bc -l)"; else echo -; fi)"
      rapporti+="/$(if [ "$tc" != - ] && [ "$t" != - ]; then printf '%.2f' "$(echo "$t / $tc" | bc -l)"; else echo -; fi)"
    done
    mos=$(mediana "${t_os[@]}")
    riga "$rete" "$verso" OpenSSH "$mos" "$m_os" "$c_os" "$s_os"
    if [ $putty = 1 ]; then
      read -r t_pu m_pu c_pu s_pu < <(misura "$copia" psftp -batch -i "$cartella/utente.ppk" -hostkey "$impronta" \
        -P "$p" -b "$cartella/batch" "$utente@127.0.0.1")
      riga "$rete" "$verso" psftp "$t_pu" "$m_pu" "$c_pu" "$s_pu" "$mos"
    fi
    riga "$rete" "$verso" motore "$(mediana "${t_no[@]}")" "$m_no" "$c_no" "$s_no" "$mos"
    [ $comandi = 1 ] && riga "$rete" "$verso" comando "$(mediana "${t_co[@]}")" "$m_co" "$c_co" "$s_co" "$mos"
    echo "         rounds, OpenSSH over engine/command:$rapporti"
  done
done
echo "goals: loopback down >= 1.0x and up >= 1.3x OpenSSH; 20 ms down and up >= 2x OpenSSH; peak <= 64 MiB"
echo "       through the command: loopback down and up >= 1.0x, 20 ms down >= 2x OpenSSH; peak <= 64 MiB per transfer"
