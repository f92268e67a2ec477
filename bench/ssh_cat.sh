#!/usr/bin/env bash
# Drain of `cat` of a 256 MB file through our SSH terminal channel beside OpenSSH's `ssh host cat file > /dev/null`,
# both against one sshd started here on loopback (own config and host key, the shared test user, a fresh key); then
# the same drain of a coloured file (a colour change on every line) through term_apri_ssh in tessivar-prova, into the
# terminal model until the session's end (needs a build with tests; TESSIVAR_PROVA names it), beside OpenSSH's
# `ssh -tt host cat file > /dev/null`, in alternating runs (TESSIVAR_SSH_CAT_GIRI, default 5) and their medians, so
# that a busy machine weighs on both alike. Goal for the core: at least 1.2 times OpenSSH's figure.
set -euo pipefail
radice=$(cd "$(dirname "$0")/.." && pwd)
bench="${BENCH_SSH_CAT:-$radice/build-bench/bench/bench_ssh_cat}"
prova="${TESSIVAR_PROVA:-$radice/build/strumenti/tessivar-prova}"
giri=${TESSIVAR_SSH_CAT_GIRI:-5}
dimensione=$((256 * 1024 * 1024))
source "$radice/bench/sshd_bench.sh"
sshd_bench_avvia
sshd_bench_testo "$cartella/grande" "$dimensione"
if [ "${TESSIVAR_SSH_CAT_MOTORE:-1}" = 1 ]; then
  TESSIVAR_BENCH_SSH="127.0.0.1 $porta $utente $cartella/utente $cartella/grande $dimensione" "$bench"
fi
[ -x "$prova" ] || { echo "no $prova: the core's rows are left out"; exit 0; }

# Lines of 76 printable characters, each in one of seven colours and reset at its end, to `dimensione` bytes.
python3 - "$cartella/grande" "$cartella/colori" "$dimensione" <<'FINE'
import sys
sorgente, destinazione, dimensione = sys.argv[1], sys.argv[2], int(sys.argv[3])
with open(sorgente, "rb") as f, open(destinazione, "wb") as g:
    scritti, i = 0, 0
    for riga in f:
        pezzo = b"\x1b[3%dm" % (1 + i % 7) + riga.rstrip(b"\n") + b"\x1b[0m\n"
        pezzo = pezzo[:dimensione - scritti]
        g.write(pezzo)
        scritti += len(pezzo)
        i += 1
        if scritti >= dimensione:
            break
FINE
chmod 644 "$cartella/colori"
sshd_bench_agent
mediana() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
echo "coloured cat of $((dimensione / 1000000)) MB, $giri alternating runs (load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs)"
t_os=() t_no=() rapporti="" picco=0
for _ in $(seq "$giri"); do
  inizio=$(date +%s.%N)
  ssh -tt -q -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -i "$cartella/utente" \
    -p "$porta" "$utente@127.0.0.1" "stty raw -echo; cat $cartella/colori" > /dev/null
  t=$(echo "$(date +%s.%N) - $inizio" | bc -l)
  t_os+=("$t")
  read -r tn picco < <(SSH_AUTH_SOCK="$cartella/agent.sock" HOME="$cartella" dbus-run-session -- sh -c "printf %s bench | \
    gnome-keyring-daemon --unlock --components=secrets >/dev/null; python3 '$radice/bench/ssh_cat_prova.py' \
    '$prova' $porta $utente '$cartella/colori' $dimensione" | sed -n 's/.* in \([0-9.]*\) s = .*peak memory \([0-9]*\) MiB$/\1 \2/p')
  t_no+=("$tn")
  rapporti+=" $(printf '%.2f' "$(echo "$t / $tn" | bc -l)")"
done
mos=$(mediana "${t_os[@]}") mno=$(mediana "${t_no[@]}")
printf 'ssh -tt (OpenSSH)                     %6.2f s %7.1f MB/s\n' "$mos" "$(echo "$dimensione / 1000000 / $mos" | bc -l)"
printf 'term_apri_ssh (tessivar-prova, screen task included) %6.2f s %7.1f MB/s, peak memory %s MiB   %.2fx OpenSSH\n' \
  "$mno" "$(echo "$dimensione / 1000000 / $mno" | bc -l)" "$picco" "$(echo "$mos / $mno" | bc -l)"
echo "runs, OpenSSH's time over ours:$rapporti"
echo "goal: the core at least 1.2x OpenSSH's ssh -tt"
