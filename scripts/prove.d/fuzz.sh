#!/usr/bin/env bash
# Builds every libFuzzer target (clang, ASan, UBSan) without tests and runs them within one shared time budget:
# TESSIVAR_FUZZ_SECONDI (default 240) is split evenly over however many targets exist, at least 10 s each. The
# targets run side by side, half as many at once as there are cores, each on a single core of its own time.
set -euo pipefail
radice=${TESSIVAR_RADICE:-$(cd "$(dirname "$0")/../.." && pwd)}
costruzione=$radice/build-fuzz
totale=${TESSIVAR_FUZZ_SECONDI:-240}
CC=clang CXX=clang++ cmake -S "$radice" -B "$costruzione" -G Ninja -DTESSIVAR_FUZZ=ON -DTESSIVAR_PROVE=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
bersagli=$(ninja -C "$costruzione" -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)
[ -n "$bersagli" ] || { echo "no fuzz targets"; exit 0; }
# The build yields the processor to the window tests that run beside it.
nice -n 10 ninja -C "$costruzione" $bersagli >/dev/null
quanti=$(echo "$bersagli" | wc -w)
secondi=$(( totale / quanti ))
[ "$secondi" -ge 10 ] || secondi=10
insieme=$(( $(nproc) / 2 ))
[ "$insieme" -ge 1 ] || insieme=1
esiti=$(mktemp -d)
trap 'rm -rf "$esiti"' EXIT

fuzz() {  # fuzz TARGET: its last lines and its status into the folder of outcomes
  local corpus eseguibile stato=0
  corpus=$(mktemp -d)
  eseguibile=$(find "$costruzione" -type f -name "$1" -perm -u+x | head -1)
  "$eseguibile" -max_total_time="$secondi" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" >"$esiti/$1.log" 2>&1 ||
    stato=$?
  echo "$stato" >"$esiti/$1.esito"
  rm -rf "$corpus"
}
for b in $bersagli; do
  while [ "$(jobs -rp | wc -l)" -ge "$insieme" ]; do wait -n || true; done
  fuzz "$b" &
done
wait

esito=0
for b in $bersagli; do
  echo "fuzz $b for ${secondi}s"
  if [ "$(cat "$esiti/$b.esito")" = 0 ]; then
    tail -n 3 "$esiti/$b.log"
  else
    tail -n 60 "$esiti/$b.log"
    echo "fuzz $b FAILED"
    esito=1
  fi
done
exit $esito
