#!/usr/bin/env bash
# Builds every libFuzzer target (clang, ASan, UBSan) without tests and runs them within one shared time budget:
# TESSIVAR_FUZZ_SECONDI (default 240) is split evenly over however many targets exist, at least 10 s each.
set -euo pipefail
radice=${TESSIVAR_RADICE:-$(cd "$(dirname "$0")/../.." && pwd)}
costruzione=$radice/build-fuzz
totale=${TESSIVAR_FUZZ_SECONDI:-240}
CC=clang CXX=clang++ cmake -S "$radice" -B "$costruzione" -G Ninja -DTESSIVAR_FUZZ=ON -DTESSIVAR_PROVE=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
bersagli=$(ninja -C "$costruzione" -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)
[ -n "$bersagli" ] || { echo "no fuzz targets"; exit 0; }
ninja -C "$costruzione" $bersagli >/dev/null
quanti=$(echo "$bersagli" | wc -w)
secondi=$(( totale / quanti ))
[ "$secondi" -ge 10 ] || secondi=10
for b in $bersagli; do
  corpus=$(mktemp -d)
  echo "fuzz $b for ${secondi}s"
  eseguibile=$(find "$costruzione" -type f -name "$b" -perm -u+x | head -1)
  "$eseguibile" -max_total_time="$secondi" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" 2>&1 | tail -n 3
  rm -rf "$corpus"
done
