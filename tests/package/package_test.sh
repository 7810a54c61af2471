#!/usr/bin/env bash
# Installs the build with "cmake --install" and checks what lands where and the
# manual pages; then makes the Debian package with cpack, installs it into a
# scratch root with dpkg and removes it again, leaving nothing behind.
# Arguments: the build folder and the source folder.
set -euo pipefail
build="$1"
source="$2"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/package-test.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

fail() { echo "package test: $*" >&2; exit 1; }

# --- cmake --install into a prefix
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
installed=(sbin/updater bin/updpatch bin/updwatch share/man/man8/updater.8 share/man/man1/updpatch.1
           share/man/man1/updwatch.1)
for f in "${installed[@]}"; do [[ -f "$scratch/prefix/$f" ]] || fail "cmake --install did not install $f"; done
for f in sbin/updater bin/updpatch bin/updwatch; do [[ -x "$scratch/prefix/$f" ]] || fail "$f is not executable"; done
"$scratch/prefix/bin/updpatch" --help | grep -q '^usage: updpatch build' || fail "the installed updpatch does not run"

# --- the manual pages: no formatter warnings; the program's page has every option and exit code
for page in "$scratch"/prefix/share/man/man*/*; do
  warnings="$(groff -man -ww -z -Tutf8 "$page" 2>&1)" || fail "groff fails on $page"
  [[ -z "$warnings" ]] || fail "groff warns on $page: $warnings"
done
page="$(groff -man -Tascii -P-cbou "$scratch/prefix/share/man/man8/updater.8" 2>/dev/null)"
options="$(sed -n 's/.*kUpdtOptionString\[\] = "\([^"]*\)".*/\1/p' "$source/src/updater/entry/options.h")"
[[ -n "$options" ]] || fail "no option string found in options.h"
for letter in $(echo "$options" | tr -d ':' | fold -w1); do
  grep -Eq "^ +-$letter( |$)" <<<"$page" || fail "updater.8 does not describe -$letter"
done
codes="$(sed -n 's/^ *UPDT_[A-Z_]* = \([0-9]*\),.*/\1/p' "$source/src/updater/base/exitcodes.h" | sort -un)"
[[ -n "$codes" ]] || fail "no exit codes found in exitcodes.h"
exit_section="$(sed -n '/^EXIT STATUS/,/^FILES/p' <<<"$page")"
for code in $codes 255; do
  grep -Eq "^ +$code( |$)" <<<"$exit_section" || fail "updater.8 does not list exit code $code"
done
for section in "MODES" "STATUS RECORDS" "FILES" "/tmp/update.progress" "/tmp/update.message" "/var/log/velmupdate.log"; do
  grep -q "$section" <<<"$page" || fail "updater.8 lacks $section"
done

# --- cpack -G DEB, then dpkg into a scratch root
(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/pkg" >/dev/null)
deb="$(ls "$scratch"/pkg/*.deb)"
[[ -f "$deb" ]] || fail "cpack made no package"
root="$scratch/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg=(dpkg --root="$root" --force-script-chrootless --force-not-root --log=/dev/null)
name="$(dpkg-deb --field "$deb" Package)"
"${dpkg[@]}" -i "$deb" >/dev/null
for f in usr/sbin/updater usr/bin/updpatch usr/bin/updwatch usr/share/man/man8/updater.8 usr/share/man/man1/updpatch.1 \
         usr/share/man/man1/updwatch.1; do
  [[ -f "$root/$f" ]] || fail "the package did not install /$f"
done
"${dpkg[@]}" -s "$name" | grep -q '^Status: install ok installed' || fail "dpkg does not list $name as installed"
"$root/usr/bin/updwatch" --help | grep -q '^usage: updwatch' || fail "the packaged updwatch does not run"
"${dpkg[@]}" --purge "$name" >/dev/null
left="$(find "$root" -mindepth 1 | grep -v "^$root/var\(/lib\(/dpkg\(/.*\)\?\)\?\)\?\$" || true)"
[[ -z "$left" ]] || fail "removing $name left: $left"
if "${dpkg[@]}" -s "$name" 2>/dev/null | grep -q '^Status: install ok installed'; then fail "$name still installed"; fi
echo "package test: $(basename "$deb") installs and removes cleanly"
