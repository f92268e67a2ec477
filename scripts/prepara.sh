#!/usr/bin/env bash
# Installs what is missing (through sudo when not root), then configures and builds as the user: started through
# sudo, the build still belongs to the user who called sudo.
# Usage: scripts/prepara.sh [--prove] [build folder]
#   --prove  also the test peers and the tests (the default builds only what running needs)
set -euo pipefail
radice=$(cd "$(dirname "$0")/.." && pwd)
prove=OFF
if [[ ${1:-} == --prove ]]; then
  prove=ON
  shift
fi
costruzione=${1:-$radice/build}

liste=("$radice/scripts/pacchetti.txt")
[[ $prove == ON ]] && liste+=("$radice/scripts/pacchetti_prove.txt")
bash "$radice/scripts/installa.sh" "${liste[@]}"

# Everything below runs as the user who called sudo, when there is one.
come_utente=()
if [[ $(id -u) -eq 0 && -n ${SUDO_USER:-} && ${SUDO_USER} != root ]]; then
  come_utente=(sudo -H -u "$SUDO_USER" --)
fi
if [[ $prove == ON ]]; then
  command -v npm >/dev/null || bash "$radice/scripts/installa.sh" <(printf '%s\n' nodejs npm)
  # Installed again whenever the lockfile differs from the one the installed modules came from.
  nodo=$radice/prove/node
  if [[ -f $nodo/package.json ]] && ! cmp -s "$nodo/package-lock.json" "$nodo/node_modules/.tessivar-lock"; then
    (cd "$nodo" && "${come_utente[@]}" npm ci --no-audit --no-fund --loglevel=error &&
      "${come_utente[@]}" cp package-lock.json node_modules/.tessivar-lock)
  fi
fi

werror=OFF
[[ ${CI:-} == true ]] && werror=ON
"${come_utente[@]}" cmake -S "$radice" -B "$costruzione" -G Ninja -DTESSIVAR_WERROR=$werror -DTESSIVAR_PROVE=$prove >/dev/null
"${come_utente[@]}" cmake --build "$costruzione" -j "$(nproc)"
