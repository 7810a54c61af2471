#!/usr/bin/env bash
# int_outcomes.sh on copies of the program's sources: the copy as it is passes; a header or
# source file with one bare int outcome or one int pointer more fails, naming the function,
# whether the declaration stands on one line or runs over several.
set -euo pipefail
script="${1:?usage: int_outcomes_test.sh INT_OUTCOMES_SH SOURCE_DIR}"
source_dir="${2:?usage: int_outcomes_test.sh INT_OUTCOMES_SH SOURCE_DIR}"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT

failures=0
# Copies the sources, writes $2 to src/updater/base/$1 (nothing when $2 is empty) and applies
# the sed script $5 to src/updater/$6, then expects exit $3 with a line matching $4.
expect() {
  local file="$1" text="$2" want="$3" pattern="$4" edit="${5:-}" edited="${6:-}" out rc=0
  rm -rf "${tree:?}/src"
  mkdir -p "$tree/src"
  cp -r "$source_dir/src/updater" "$tree/src/updater"
  [[ -n "$text" ]] && printf '%s\n' "$text" > "$tree/src/updater/base/$file"
  [[ -n "$edit" ]] && sed -i -e "$edit" "$tree/src/updater/$edited"
  out="$(bash "$script" "$tree" 2>&1)" || rc=$?
  if [[ "$rc" != "$want" ]] || ! grep -qE -- "$pattern" <<<"$out"; then
    echo "FAIL: with $file '${text:-nothing added}' ${edit:+(edit $edit)}: exit $rc, output:"
    printf '%s\n' "$out"
    failures=$((failures + 1))
  fi
}

expect added.h "" 0 "no function of the program's own"
# Headers: a declaration, an inline definition, an attribute before the type, int pointers.
expect added.h 'int UPDTCopyThing(const char *from);' 1 'base/added.h:1: UPDTCopyThing returns a bare int'
expect added.h 'inline int UPDTCount() { return 0; }' 1 'UPDTCount returns a bare int'
expect added.h '[[nodiscard]] int UPDTKept();' 1 'UPDTKept returns a bare int'
expect added.h 'UPDT_EXIT UPDTStep(const char *dir, int *code);' 1 'UPDTStep takes an int pointer'
expect added.h 'bool UPDTStep(int *error);' 1 'UPDTStep takes an int pointer'
# Source files: file-local helpers in an anonymous namespace, static or templated.
expect added.cpp $'namespace {\nint CopyRows(const char *dir) {\n    return dir ? 0 : -1;\n}\n}  // namespace' 1 \
  'base/added.cpp:2: CopyRows returns a bare int'
expect added.cpp 'static int Tally(int a) { return a; }' 1 'Tally returns a bare int'
expect added.cpp $'template <size_t N>\nint ReadInto(char (&buf)[N]) {\n    return buf[0] ? 0 : -1;\n}' 1 \
  'base/added.cpp:2: ReadInto returns a bare int'
# Declarations over several lines: the type on a line of its own, an int pointer further down.
expect added.cpp $'int\nUPDTSplit(const char *a)\n{\n    return 0;\n}' 1 'base/added.cpp:1: UPDTSplit returns a bare int'
expect added.h $'UPDT_EXIT UPDTStep(const char *dir,\n               bool force,\n               int *code);' 1 \
  'base/added.h:1: UPDTStep takes an int pointer'
# Values, named outcomes, bools over several lines and ints inside bodies pass.
expect added.h $'int64_t UPDTNeedKiB(const char *dir);\nbool UPDTReady();\nUPDT_EXIT UPDTGo(int mask);' 0 \
  "no function of the program's own"
expect added.cpp $'bool UPDTLong(const char *a,\n              int count) {\n    int n = count;\n    return n > 0;\n}' 0 \
  "no function of the program's own"
# A listed function that no longer returns int is dropped from the list.
expect added.h "" 1 'DecompressProgress is on a list of int results but no file declares it so' \
  's/^int DecompressProgress(/int64_t DecompressProgress(/' upkeep/handover.cpp

if ((failures > 0)); then exit 1; fi
echo "int_outcomes.sh passes the sources and names every bare int outcome"
