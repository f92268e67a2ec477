#!/usr/bin/env bash
# Installs what is missing, builds Tessivar and starts it.
set -euo pipefail
radice=$(cd "$(dirname "$0")/.." && pwd)
"$radice/scripts/prepara.sh" "$radice/build"
exec "$radice/build/guscio/tessivar" "$@"
