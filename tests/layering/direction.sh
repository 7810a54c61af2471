#!/usr/bin/env bash
# The program's folders use each other in one direction only:
#   base <- shell, report <- checks <- boot, upkeep <- run <- entry
# A file may include the headers of its own folder and of folders of a lower
# rank; folders of the same rank do not include each other. Fails on every
# include that goes the other way, and on a folder without a rank.
set -euo pipefail

src="${1:?usage: direction.sh SOURCE_DIR}/src/updater"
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
    used="$(sed -n 's|^#include "updater/\([A-Za-z0-9_]*\)/.*|\1|p' <<<"$text")"
    [[ "$used" == "$folder" ]] && continue
    if [[ -z "$used" || -z "${rank[$used]+set}" ]] || ((rank[$used] >= rank[$folder])); then
      echo "${file#"$src"/}:$line: $folder must not include ${used:-$text}"
      status=1
    fi
  done < <(grep -rnE --include='*.h' --include='*.cpp' '^#include "updater/' "$dir" || true)
done
if ((status == 0)); then echo "every include of src/updater goes down the direction"; fi
exit "$status"
