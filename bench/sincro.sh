#!/usr/bin/env bash
# One synchronisation pass with 10,000 records on each side (merge, seal, upload, apply) against tessivar-sync and
# the OpenID Connect provider on loopback, beside the vault library's own merge figure. Goal: <= 2 s.
# Needs a build made for tests (TESSIVAR_PROVE=ON, Release for real figures): TESSIVAR_COSTRUZIONE_PROVA.
set -euo pipefail
radice=$(cd "$(dirname "$0")/.." && pwd)
costruzione=${TESSIVAR_COSTRUZIONE_PROVA:-$radice/build-bench-prova}
[ -f "$costruzione/build.ninja" ] || cmake -S "$radice" -B "$costruzione" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSIVAR_PROVE=ON \
  -DTESSIVAR_BENCH=ON >/dev/null
cmake --build "$costruzione" --target bench_sincro >/dev/null
casa=$(mktemp -d)
trap 'rm -rf "$casa"' EXIT
HOME=$casa XDG_DATA_HOME=$casa/dati "$costruzione/bench/bench_sincro"
