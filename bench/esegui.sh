#!/usr/bin/env bash
# Builds and runs every benchmark; each prints its figures beside the reference it names.
set -euo pipefail
radice=$(cd "$(dirname "$0")/.." && pwd)
bash "$radice/scripts/installa.sh" "$radice/scripts/pacchetti.txt" "$radice/bench/pacchetti.txt"
cmake -S "$radice" -B "$radice/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSIVAR_PROVE=OFF \
  -DTESSIVAR_BENCH=ON >/dev/null
cmake --build "$radice/build-bench" -j "$(nproc)"
for b in "$radice"/build-bench/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
for s in "$radice"/bench/*.sh; do
  [ "$(basename "$s")" = esegui.sh ] && continue
  echo "== $(basename "$s")"
  bash "$s"
done
