#!/usr/bin/env bash
# The layers use each other in one direction only:
#   platform <- contract <- updater, tools
# src/contract includes only platform headers and its own; a tool includes only
# platform and contract headers and the tools' own (by a bare name, "files.h").
# Inside the program, its folders go one way too:
#   base <- shell, report <- checks <- boot, upkeep <- run <- entry
# A file may include the headers of its own folder and of folders of a lower
# rank; folders of the same rank do not include each other. Fails on every
# include that goes the other way, and on a folder without a rank.
set -euo pipefail

root="${1:?usage: direction.sh SOURCE_DIR}"
src="$root/src/updater"
declare -A rank=([base]=0 [shell]=1 [report]=1 [checks]=2 [boot]=3 [upkeep]=3 [run]=4 [entry]=5)

status=0
for dir in "$src"/*/; do
  folder="$(basename "$dir")"
  if [[ -z "${rank[$folder]+set}" ]]; then
    echo "src/updater/$folder has no place in the direction"
    status=1
    continue
  fi
  while IFS=: read -r file line text; do
    used=""
    [[ "$text" =~ ^#include\ \"updater/([A-Za-z0-9_]*)/ ]] && used="${BASH_REMATCH[1]}"
    [[ "$used" == "$folder" ]] && continue
    if [[ -z "$used" || -z "${rank[$used]+set}" ]] || ((rank[$used] >= rank[$folder])); then
      echo "${file#"$src"/}:$line: $folder must not include ${used:-$text}"
      status=1
    fi
  done < <(grep -rnE --include='*.h' --include='*.cpp' '^#include "updater/' "$dir" || true)
done

# The lower layers: every quoted include of a file under src/<layer> must match the
# layer's pattern of allowed headers.
check_layer() {
  local layer="$1" allowed="$2" what="$3"
  [[ -d "$root/src/$layer" ]] || return 0
  while IFS=: read -r file line text; do
    header=""
    [[ "$text" =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]*)\" ]] && header="${BASH_REMATCH[1]}"
    if [[ ! "$header" =~ $allowed ]]; then
      echo "src/$layer/${file#"$root/src/$layer/"}:$line: $layer must not include $header ($what)"
      status=1
    fi
  done < <(grep -rnE --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$root/src/$layer" || true)
}
check_layer platform '^platform/' "the platform library includes only its own headers"
check_layer contract '^(platform|contract)/' "the contract layer includes only platform headers"
check_layer tools '^((platform|contract)/|[A-Za-z0-9_]+\.h$)' "a tool includes only platform and contract headers"

if ((status == 0)); then echo "every include of src goes down the direction"; fi
exit "$status"
