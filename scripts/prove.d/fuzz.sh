#!/usr/bin/env bash
# Builds every libFuzzer target (clang, ASan, UBSan) without tests and runs each for a bounded time.
# TESSIVAR_FUZZ_SECONDI sets the time per target (default 60).
set -euo pipefail
radice=${TESSIVAR_RADICE:-$(cd "$(dirname "$0")/../.." && pwd)}
costruzione=$radice/build-fuzz
secondi=${TESSIVAR_FUZZ_SECONDI:-60}
CC=clang CXX=clang++ cmake -S "$radice" -B "$costruzione" -G Ninja -DTESSIVAR_FUZZ=ON -DTESSIVAR_PROVE=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
bersagli=$(ninja -C "$costruzione" -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)
[ -n "$bersagli" ] || { echo "no fuzz targets"; exit 0; }
ninja -C "$costruzione" $bersagli >/dev/null
for b in $bersagli; do
  corpus=$(mktemp -d)
  echo "fuzz $b for ${secondi}s"
  eseguibile=$(find "$costruzione" -type f -name "$b" -perm -u+x | head -1)
  "$eseguibile" -max_total_time="$secondi" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" 2>&1 | tail -n 3
  rm -rf "$corpus"
done
