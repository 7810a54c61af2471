#!/usr/bin/env bash
# int_outcomes.sh on copies of the program's headers: the copy as it is passes; a header
# with one bare int outcome or one int pointer more fails, naming the function.
set -euo pipefail
script="${1:?usage: int_outcomes_test.sh INT_OUTCOMES_SH SOURCE_DIR}"
source_dir="${2:?usage: int_outcomes_test.sh INT_OUTCOMES_SH SOURCE_DIR}"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT

failures=0
# Copies the headers, adds $1 as src/updater/base/added.h, and expects exit $2 with a
# line matching $3.
expect() {
  local text="$1" want="$2" pattern="$3" out rc=0
  rm -rf "${tree:?}/src"
  mkdir -p "$tree/src"
  cp -r "$source_dir/src/updater" "$tree/src/updater"
  [[ -n "$text" ]] && printf '%s\n' "$text" > "$tree/src/updater/base/added.h"
  out="$(bash "$script" "$tree" 2>&1)" || rc=$?
  if [[ "$rc" != "$want" ]] || ! grep -qE -- "$pattern" <<<"$out"; then
    echo "FAIL: with '${text:-nothing added}': exit $rc, output:"
    printf '%s\n' "$out"
    failures=$((failures + 1))
  fi
}

expect "" 0 "no function of the program's own"
expect 'int UPDTCopyThing(const char *from);' 1 'base/added.h:1: UPDTCopyThing returns a bare int'
expect 'inline int UPDTCount() { return 0; }' 1 'UPDTCount returns a bare int'
expect 'UPDT_EXIT UPDTStep(const char *dir, int *code);' 1 'UPDTStep takes an int pointer'
expect 'bool UPDTStep(int *error);' 1 'UPDTStep takes an int pointer'
# Values and named outcomes pass.
expect $'int64_t UPDTNeedKiB(const char *dir);\nbool UPDTReady();\nUPDT_EXIT UPDTGo(int mask);' 0 "no function of the program's own"

if ((failures > 0)); then exit 1; fi
echo "int_outcomes.sh passes the headers and names every bare int outcome"
