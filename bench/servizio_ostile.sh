#!/usr/bin/env bash
# The sync server against hostile clients, two builds side by side in one run: the figures of
# bench/servizio_ostile.mjs (memory under a burst of bodies without a token and under 2,000 idle connections, the
# CPU of one 32 MiB body; in a section of its own, the peak under endless chunk framing and the wait of a request
# beside 300 idle connections at --connessioni-massime 100; in the last, one account at its worst beside the others:
# another account's snapshots and a request without a token beside its stalled and looping snapshot readers, another
# account's request beside its slow uploads and a crowd without a token at the cap, and the peak of its large uploads
# beside plain 32 MiB bodies against the request memory budget, and a fourth account's uploads, envelopes and device
# registration beside three accounts at their worst on that budget); then one account's snapshot readers: the peak
# with no temporary folder, and another account's requests and the files pinned beside its readers at a cap of 60;
# and a section of the third pass: one account's empty chunked bodies at once (the server alive), a fourth account's
# requests beside three accounts at their worst with no temporary folder, another account's 8 MiB uploads while one
# and three accounts fill a 100 MiB folder, and the requests left unanswered at a cap of 16 under a silent churn;
# and a section of the fourth pass, one row per item (SEZIONE=quarta runs it alone, VOCI=1,...,5 some of its items):
# another account's wait and the server CPU while one account's waiters hold the cap (10 to 1,000, and the default
# one with two accounts each opening 190 waiters a second), the CPU of 1,000 and 3,000 waiting requests and how fast
# a freed place reaches its waiter, another account's uploads and snapshot in five shapes of the memory budget's
# edge with the peak RSS, the requests left unanswered at a cap of 16 beside silent, one-byte and slow heads, and
# the CPU of 1-byte chunks against a Content-Length), the memory figures of bench/servizio_memoria.mjs and of the
# client's large device list, then, unless CARICO=0, the uploads per second and p99 of bench/servizio.sh for each.
#   PRIMA=DIR DOPO=DIR bash bench/servizio_ostile.sh     (build folders holding servizio/tessivar-sync)
# DOPO defaults to build-bench; without PRIMA only DOPO is measured, and its upload figures are bench/servizio.sh's
# own run. The instances run on SERVER_CPU (default 6-7), the clients on CPU_CARICO (default 0-1);
# bench/servizio.sh takes its own core settings.
set -euo pipefail
radice=$(cd "$(dirname "$0")/.." && pwd)
dopo=${DOPO:-$radice/build-bench}
nomi=() cartelle=()
if [ -n "${PRIMA:-}" ]; then nomi+=(prima) cartelle+=("$PRIMA"); fi
nomi+=(dopo) cartelle+=("$dopo")
export SERVER_CPU=${SERVER_CPU:-6-7}
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; instances on $SERVER_CPU, clients on ${CPU_CARICO:-0-1}"
argomenti=()
for i in "${!nomi[@]}"; do argomenti+=("${nomi[$i]}=${cartelle[$i]}/servizio/tessivar-sync"); done
taskset -c "${CPU_CARICO:-0-1}" node "$radice/bench/servizio_ostile.mjs" "${argomenti[@]}"
echo "== memory: large bodies and unread large answers (server), a large device list (client driver)"
taskset -c "${CPU_CARICO:-0-1}" node "$radice/bench/servizio_memoria.mjs" "${argomenti[@]}"
for i in "${!nomi[@]}"; do
  prova=${cartelle[$i]}/nucleo/sincro/nucleo_sincro_test
  [ -x "$prova" ] || { echo "${nomi[$i]}: no $prova, client figures skipped"; continue; }
  echo "-- ${nomi[$i]}: six calls of dispositivi on a 200,000-entry list (25.7 MiB), goal: within 64 MiB of the first"
  "$prova" --gtest_filter=Comandi.ElencoDispositiviGrandeNonLasciaMemoria 2>&1 | grep -E '^dispositivi|FAILED|PASSED' || true
done
echo "== end of memory"
[ -n "${PRIMA:-}" ] && [ "${CARICO:-1}" != 0 ] || exit 0
for i in "${!nomi[@]}"; do
  echo "== uploads, ${nomi[$i]} (${cartelle[$i]})"
  TESSIVAR_COSTRUZIONE_BENCH=${cartelle[$i]} bash "$radice/bench/servizio.sh" | sed -n '/^medians/,$p'
done
