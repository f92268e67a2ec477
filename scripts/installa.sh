#!/usr/bin/env bash
# Installs the packages of the given lists (one Debian package a line, # for comments) that are not installed yet.
# Only this step needs root: run as a user it calls sudo for apt-get alone.
set -euo pipefail
mancanti=()
for lista in "$@"; do
  while read -r pacchetto; do
    [[ -z $pacchetto || $pacchetto == \#* ]] && continue
    dpkg-query -W -f='${Status}' "$pacchetto" 2>/dev/null | grep -q 'install ok installed' || mancanti+=("$pacchetto")
  done < "$lista"
done
((${#mancanti[@]})) || exit 0
echo "installing: ${mancanti[*]}"
radice=()
[[ $(id -u) -eq 0 ]] || radice=(sudo)
"${radice[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${radice[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${mancanti[@]}" >/dev/null
