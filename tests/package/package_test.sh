#!/usr/bin/env bash
# Installs the build with "cmake --install" and checks what lands where and the
# manual pages; then makes the Debian package with cpack, checks it with lintian
# (nothing but the justified overrides), installs it into a scratch root with
# dpkg and removes it again, leaving nothing behind.
# Arguments: the build folder and the source folder.
set -euo pipefail
build="$1"
source="$2"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/package-test.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

fail() { echo "package test: $*" >&2; exit 1; }

# --- cmake --install into a prefix
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
# The updater is a payload in the package's own folder, beside the tools as "updpatch build" looks for it.
payload=libexec/updater/updater
installed=("$payload" bin/updpatch bin/updwatch share/man/man8/updater.8.gz share/man/man1/updpatch.1.gz
           share/man/man1/updwatch.1.gz share/doc/velm-updater/copyright share/doc/velm-updater/changelog.gz)
for f in "${installed[@]}"; do [[ -f "$scratch/prefix/$f" ]] || fail "cmake --install did not install $f"; done
for f in "$payload" bin/updpatch bin/updwatch; do [[ -x "$scratch/prefix/$f" ]] || fail "$f is not executable"; done
[[ -x "$scratch/prefix/bin/../$payload" ]] || fail "the updater is not at <folder of updpatch>/../$payload"
for f in sbin/updater bin/updater; do [[ ! -e "$scratch/prefix/$f" ]] || fail "$f is installed as a command"; done
"$scratch/prefix/bin/updpatch" --help | grep -q '^usage: updpatch build' || fail "the installed updpatch does not run"

# --- the manual pages: no formatter warnings; the program's page has every option and exit code
for page in "$scratch"/prefix/share/man/man*/*; do
  gzip -t "$page" || fail "$page is not compressed"
  warnings="$(gzip -dc "$page" | groff -man -ww -z -Tutf8 2>&1)" || fail "groff fails on $page"
  [[ -z "$warnings" ]] || fail "groff warns on $page: $warnings"
done
render() { gzip -dc "$scratch/prefix/share/man/$1" | groff -man -Tascii -P-cbou 2>/dev/null; }
page="$(render man8/updater.8.gz)"
options="$(sed -n 's/.*kUpdtOptionString\[\] = "\([^"]*\)".*/\1/p' "$source/src/updater/entry/options.h")"
[[ -n "$options" ]] || fail "no option string found in options.h"
for letter in $(echo "$options" | tr -d ':' | fold -w1); do
  grep -Eq "^ +-$letter( |$)" <<<"$page" || fail "updater.8 does not describe -$letter"
done
codes="$(sed -n '/^enum class UPDT_EXIT/,/^};/s/^ *[A-Za-z]* = \([0-9]*\),.*/\1/p' "$source/src/contract/exitcodes.h" | sort -un)"
[[ -n "$codes" ]] || fail "no exit codes found in exitcodes.h"
exit_section="$(sed -n '/^EXIT STATUS/,/^FILES/p' <<<"$page")"
for code in $codes 255; do
  grep -Eq "^ +$code( |$)" <<<"$exit_section" || fail "updater.8 does not list exit code $code"
done
for section in "MODES" "STATUS RECORDS" "FILES" "EXAMPLES" "CAVEATS" "/tmp/update.progress" "/tmp/update.message" \
               "/var/log/velmupdate.log" "/usr/libexec/updater/updater" "appliance_cli"; do
  grep -q "$section" <<<"$page" || fail "updater.8 lacks $section"
done
# updwatch(1): its options, every exit status it has, and how 255 and -21 relate.
page="$(render man1/updwatch.1.gz)"
for text in "--help" "--version" "--poll" "EXIT STATUS" " 64 " " 124 " "255" "-21" "NO_COLOR" "TERM=dumb"; do
  grep -q -- "$text" <<<"$page" || fail "updwatch.1 lacks $text"
done

# --- cpack -G DEB, then dpkg into a scratch root
(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/pkg" >/dev/null)
deb="$(ls "$scratch"/pkg/*.deb)"
[[ -f "$deb" ]] || fail "cpack made no package"
version="$(dpkg-deb --field "$deb" Version)"
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/doc/velm-updater/changelog.gz | gzip -dc | head -1 |
  grep -q "^velm-updater ($version) " || fail "the changelog's last entry is not for version $version"

# --- lintian: every tag it reports is a failure; the overrides must each be used and say why.
# (Not for the sanitized build, whose programs are dynamic: PACKAGE_TEST_LINTIAN=no.)
if [[ "${PACKAGE_TEST_LINTIAN:-yes}" != no ]]; then
  tags="$(lintian -E --pedantic --tag-display-limit 0 "$deb" 2>/dev/null | grep -v '^N:' || true)"
  [[ -z "$tags" ]] || fail "lintian reports: $tags"
  overrides="$source/packaging/lintian-overrides"
  used="$(lintian -E --pedantic --show-overrides "$deb" 2>/dev/null | grep -c '^O:' || true)"
  listed="$(grep -c '^velm-updater:' "$overrides")"
  [[ "$used" == "$listed" ]] || fail "lintian uses $used of the $listed overrides"
  awk '/^#/ { why = 1; next } /^velm-updater:/ && !why { bad = 1 } /^$/ { why = 0 } END { exit bad }' "$overrides" ||
    fail "an override in $overrides has no reason above it"
else
  echo "package test: lintian left out (the sanitized build's programs are dynamic)"
fi
root="$scratch/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg=(dpkg --root="$root" --force-script-chrootless --force-not-root --log=/dev/null)
name="$(dpkg-deb --field "$deb" Package)"
"${dpkg[@]}" -i "$deb" >/dev/null
for f in "${installed[@]}"; do
  [[ -f "$root/usr/$f" ]] || fail "the package did not install /usr/$f"
done
"${dpkg[@]}" -s "$name" | grep -q '^Status: install ok installed' || fail "dpkg does not list $name as installed"
"$root/usr/bin/updwatch" --version | grep -qx "updwatch $version" || fail "the packaged updwatch does not run"
# libsodium and libcrypto are linked into updpatch at build time: the package needs no library,
# and the packaged tool signs and checks a patch by itself.
depends="$(dpkg-deb --field "$deb" Depends)"
[[ "$depends" != *sodium* && "$depends" != *ssl* ]] || fail "the package depends on libsodium or libssl: $depends"
signing="$scratch/signing"
mkdir -p "$signing/boot"
for f in zImage rd.gz grub_cksum.velm; do printf '%s' "$f" >"$signing/boot/$f"; done
printf 'unique=u\nmajorversion=6\nminorversion=2\nbuildphase=0\nbuildnumber=1\nextractsize=0\npackageextractsize=0\nindexdbextractsize=0\nvelmhdpackimgextractsize=0\n' >"$signing/VERSION.in"
"$root/usr/bin/updpatch" keygen --no-password "$signing/k.key" "$signing/k.pub" >/dev/null 2>&1 ||
  fail "the packaged updpatch makes no key"
"$root/usr/bin/updpatch" build --boot "$signing/boot" --version-file "$signing/VERSION.in" --sign "$signing/k.key" \
  "$signing/patch" >/dev/null || fail "the packaged updpatch does not build a signed patch"
"$root/usr/bin/updpatch" verify --key "$signing/k.pub" "$signing/patch" >/dev/null ||
  fail "the packaged updpatch does not verify its signed patch"
"${dpkg[@]}" --purge "$name" >/dev/null
left="$(find "$root" -mindepth 1 | grep -v "^$root/var\(/lib\(/dpkg\(/.*\)\?\)\?\)\?\$" || true)"
[[ -z "$left" ]] || fail "removing $name left: $left"
if "${dpkg[@]}" -s "$name" 2>/dev/null | grep -q '^Status: install ok installed'; then fail "$name still installed"; fi
echo "package test: $(basename "$deb") installs and removes cleanly"
