#!/usr/bin/env bash
# The program's own functions name their outcomes: a function of src/updater (declared in a
# header, or defined in a source file, file-local helpers included) returns UPDT_EXIT, bool
# (its reason logged), a named enum or a value, never a bare int with meanings of its own,
# and no exit code travels through an int pointer. Two lists below are the exceptions:
# the functions named by the system's interface, which keep the int results it gives them
# (their callers convert each once), and the functions whose int is a value, not an outcome.
# Fails on any other function that returns int or takes an int pointer.
set -euo pipefail

src="${1:?usage: int_outcomes.sh SOURCE_DIR}/src/updater"

# The interface's functions with an int result, and what the int carries.
declare -A specified=(
  [VELMBootBackupPatch]="0 or -1"
  [VELMBootInstallPatch]="0, or non-zero on failure"
  [VELMBootRestorePatch]="0, or -1 when a row cannot be restored"
  [UPDTRemoveBootFile]="0; -1 when the partition does not mount; the removal's status when it fails"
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

# Functions of our own whose int is a value: no failure hides in it.
declare -A values=(
  [main]="the process's exit status"
  [DecompressProgress]="a progress percentage"
  [GrubVersionOf]="a boot loader version number (the caller's fallback when none is readable)"
  [OldGrubVersion]="the factory partition's boot loader version number (9999 when unknown)"
  [NewGrubVersion]="the patch's boot loader version number (-1 when unknown)"
)

# One line per top-level declaration or definition: "file<TAB>line<TAB>text", the text joined
# over the lines it runs on and cut at its body or its end. A declaration starts in the first
# column (the code is not indented inside namespaces); a template header before it is dropped.
declarations() {
  awk -v OFS='\t' '
    function flush() {
      if (text != "") {
        sub(/[{;].*/, "", text)
        print FILENAME, start, text
      }
      text = ""
    }
    FNR == 1 { text = "" }
    text != "" {
      line = $0
      sub(/^[ \t]+/, "", line)
      text = text " " line
      if (text ~ /[{;]/ || ++joined >= 12) flush()
      next
    }
    /^template[ \t]*</ { sub(/^template[ \t]*<[^>]*>[ \t]*/, "") }
    /^[A-Za-z_[]/ && !/^(struct|class|enum|union|namespace|using|typedef|return|template|extern "C")([^A-Za-z0-9_]|$)/ {
      text = $0
      start = FNR
      joined = 0
      if (text ~ /[{;]/) flush()
    }
  ' "$@"
}

files=()
while IFS= read -r -d '' file; do files+=("$file"); done < <(find "$src" \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)

# Attributes before the return type do not change it ([[...]] or __attribute__((...))).
attribute='^(\[\[[^]]*\]\]|__attribute__\(\(([^()]|\([^()]*\))*\)\))[[:space:]]*(.*)$'

status=0
seen=()
while IFS=$'\t' read -r file line text; do
  while [[ "$text" =~ $attribute ]]; do text="${BASH_REMATCH[3]}"; done
  # The declared name: the word before the first parenthesis (a bash match: no process a line).
  [[ "$text" =~ ^([[:alnum:]_:\<\>*\&\ ]+[\ *\&])?([A-Za-z_][A-Za-z0-9_]*)[[:space:]]*\( ]] || continue
  name="${BASH_REMATCH[2]}"
  where="${file#"$src"/}:$line"
  if [[ "$text" =~ ^((inline|static|constexpr|extern)[[:space:]]+)*int[[:space:]]+\**[A-Za-z_] ]]; then
    if [[ -n "${specified[$name]+set}" || -n "${values[$name]+set}" ]]; then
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
done < <(declarations "${files[@]}")

# A name on a list that no file declares so any more is dropped from the list.
for name in "${!specified[@]}" "${!values[@]}"; do
  if [[ ! " ${seen[*]} " == *" $name "* ]]; then
    echo "$name is on a list of int results but no file declares it so"
    status=1
  fi
done
if ((status == 0)); then echo "no function of the program's own returns a bare int or takes an int pointer"; fi
exit "$status"
