#!/usr/bin/env bash
# The program's own functions name their outcomes: a function declared in a header of
# src/updater returns UPDT_EXIT, bool (its reason logged), a named enum or a value
# (a size, a number), never a bare int with meanings of its own, and no exit code
# travels through an int pointer. The functions below are named by the system's
# interface and keep the int results it gives them; their callers convert each once.
# Fails on any other function of a header that returns int or takes an int pointer.
set -euo pipefail

src="${1:?usage: int_outcomes.sh SOURCE_DIR}/src/updater"

# The interface's functions with an int result, and what the int carries.
declare -A specified=(
  [VELMBootBackupPatch]="0 or -1"
  [VELMBootInstallPatch]="0, or non-zero on failure"
  [VELMBootRestorePatch]="0, or -1 when a row cannot be restored"
  [UPDTRemoveBootFile]="0, or the removal's failure"
  [VELMFactoryInstallPatch]="the mask of what was installed, or -1"
  [VELMFactoryVerifyPatch]="0 or -1"
  [VELMFactoryUpdate]="0, 21 or -1, and the stop flag through its int pointer"
  [UPDTCheckVersion]="0 pass or -1, the refusal's code through an UPDT_EXIT pointer"
  [UPDTGetSysVersionInfo]="0 or -1, the code through an UPDT_EXIT pointer"
  [UPDTGetPatchVersionInfo]="0 or -1, the code through an UPDT_EXIT pointer"
  [UPDTFileWriteLocked]="0; -1 open; -2 lock; -3 write"
  [UPDTMountRootPartition]="0, or the failing command's exit status"
  [UPDTUmountPath]="the unmount command's exit status"
  [UPDTExecute]="0, or the command's failure"
  [UPDTHookActionRun]="0, the action's result, or -1"
  [UPDTHookActionFork]="the child's exit status, or -1"
  [UPDTHookExecute]="0, or the failing hard pre-hook's result"
  [VELMSystemPatchFileGet]="0, -1, -5 or -7, and the count through its int pointer"
)
# Of those, the ones whose int pointer is part of the interface (a flag, a count).
declare -A intPointer=([VELMFactoryUpdate]=1 [VELMSystemPatchFileGet]=1)

status=0
seen=()
# Top-level declarations: the return type starts the line; a declaration may run on.
while IFS= read -r -d '' header; do
  while IFS=: read -r line text; do
    # The declared name: the word before the first parenthesis (a bash match: no process a line).
    [[ "$text" =~ ^([[:alnum:]_:\<\>*\ ]+[\ *])?([A-Za-z_][A-Za-z0-9_]*)\( ]] || continue
    name="${BASH_REMATCH[2]}"
    where="${header#"$src"/}:$line"
    if [[ "$text" =~ ^(\[\[[a-z_]+\]\][[:space:]]+)?((inline|static|constexpr|extern)[[:space:]]+)*int[[:space:]]+\**[A-Za-z_] ]]; then
      if [[ -n "${specified[$name]+set}" ]]; then
        seen+=("$name")
      else
        echo "$where: $name returns a bare int; name its outcome (UPDT_EXIT, bool, an enum)"
        status=1
      fi
    fi
    if [[ "$text" =~ [\(,][[:space:]]*(const[[:space:]]+)?int[[:space:]]*\* && -z "${intPointer[$name]+set}" ]]; then
      echo "$where: $name takes an int pointer; hand back a named outcome instead"
      status=1
    fi
  done < <(grep -nE '^[A-Za-z\[][^;{]*\(' "$header" | grep -vE '^[0-9]+:(#|//|struct|class|enum|namespace|using|typedef|return|template)' || true)
done < <(find "$src" -name '*.h' -print0)

# A name on the list that no header declares any more is dropped from the list.
for name in "${!specified[@]}"; do
  if [[ ! " ${seen[*]} " == *" $name "* ]]; then
    echo "$name is on the list of the interface's int results but no header declares it so"
    status=1
  fi
done
if ((status == 0)); then echo "no function of the program's own returns a bare int or takes an int pointer"; fi
exit "$status"
