#!/usr/bin/env bash
# direction.sh on small trees: a clean one passes; each wrong include fails, named.
set -euo pipefail
script="${1:?usage: direction_test.sh DIRECTION_SH}"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT

failures=0
# Lays out a clean tree, adds the file $1 with the line $2, and expects direction.sh
# to exit $3 with a line matching $4.
expect() {
  local file="$1" text="$2" want="$3" pattern="$4" out rc=0
  rm -rf "${tree:?}/src"
  mkdir -p "$tree/src/updater/base" "$tree/src/updater/entry" "$tree/src/contract" "$tree/src/tools/updwatch" \
    "$tree/src/platform/core"
  printf '#include "platform/core/error.h"\n' > "$tree/src/platform/core/x.cpp"
  printf '#include "platform/core/error.h"\n#include "contract/phase.h"\n' > "$tree/src/contract/x.cpp"
  printf '#include "updater/base/x.h"\n#include "contract/paths.h"\n' > "$tree/src/updater/entry/x.cpp"
  printf '#include "record.h"\n#include "contract/status_record.h"\n#include "platform/core/unique.h"\n' \
    > "$tree/src/tools/updwatch/x.cpp"
  [[ -n "$file" ]] && printf '%s\n' "$text" > "$tree/src/$file"
  out="$(bash "$script" "$tree" 2>&1)" || rc=$?
  if [[ "$rc" != "$want" ]] || ! grep -qE -- "$pattern" <<<"$out"; then
    echo "FAIL: ${file:-clean tree} with '$text': exit $rc, output:"
    printf '%s\n' "$out"
    failures=$((failures + 1))
  fi
}

expect "" "" 0 "goes down the direction"
expect tools/updwatch/y.cpp '#include "updater/base/exitcodes.h"' 1 \
  'src/tools/updwatch/y.cpp:1: tools must not include updater/base/exitcodes.h'
expect tools/updpatch.cpp '#include "../updater/base/paths.h"' 1 'tools must not include \.\./updater/base/paths\.h'
expect contract/y.h '#include "updater/report/status.h"' 1 'contract must not include updater/report/status.h'
expect platform/core/y.h '#include "contract/paths.h"' 1 'platform must not include contract/paths.h'
expect updater/base/y.h '#include "updater/entry/x.h"' 1 'base/y.h:1: base must not include entry'

if ((failures > 0)); then exit 1; fi
echo "direction.sh passes the clean tree and names every wrong include"
