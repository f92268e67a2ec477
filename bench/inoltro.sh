#!/usr/bin/env bash
# 1 GiB through our local forward beside OpenSSH's `ssh -N -L`, and 100 connections at once through our SOCKS
# listener, against one sshd started here on loopback (own config and host key, the shared test user, a fresh key).
set -euo pipefail
radice=$(cd "$(dirname "$0")/.." && pwd)
bench="${BENCH_INOLTRO:-$radice/build-bench/bench/bench_inoltro}"
source "$radice/bench/sshd_bench.sh"
sshd_bench_avvia "AllowTcpForwarding yes" "MaxStartups 200"
TESSIVAR_BENCH_INOLTRO="127.0.0.1 $porta $utente $cartella/utente" ${BENCH_PREFISSO:-} "$bench" "$@"
