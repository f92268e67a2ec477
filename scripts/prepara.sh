#!/usr/bin/env bash
# Installs what building and testing Tessivar needs and is missing (idempotent), then configures and builds.
# Usage: scripts/prepara.sh [build folder]
set -euo pipefail
radice=$(cd "$(dirname "$0")/.." && pwd)
costruzione=${1:-$radice/build}

mancanti=()
while read -r pacchetto; do
  [[ -z $pacchetto || $pacchetto == \#* ]] && continue
  dpkg-query -W -f='${Status}' "$pacchetto" 2>/dev/null | grep -q 'install ok installed' || mancanti+=("$pacchetto")
done < "$radice/scripts/pacchetti.txt"
command -v npm >/dev/null || mancanti+=(nodejs npm)
if ((${#mancanti[@]})); then
  echo "installing: ${mancanti[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${mancanti[@]}" >/dev/null
fi

if [[ -f $radice/prove/node/package.json && ! -d $radice/prove/node/node_modules ]]; then
  (cd "$radice/prove/node" && npm ci --no-audit --no-fund --loglevel=error)
fi

werror=OFF
[[ ${CI:-} == true ]] && werror=ON
cmake -S "$radice" -B "$costruzione" -G Ninja -DTESSIVAR_WERROR=$werror >/dev/null
cmake --build "$costruzione" -j "$(nproc)"
