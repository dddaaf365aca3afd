#!/usr/bin/env bash
# The include-direction check passes on the tree and fails on a planted upward
# include (the reply writer including the command loop's header).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
"$top/scripts/check-includes"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp -r "$top/src" "$scratch/src"
echo '#include "server/control.h"' >> "$scratch/src/base/reply.cpp"
if "$top/scripts/check-includes" "$scratch/src" 2> "$scratch/report"; then
  echo "an upward include was not found" >&2
  exit 1
fi
grep -q 'base/reply.cpp: server/control.h' "$scratch/report"
