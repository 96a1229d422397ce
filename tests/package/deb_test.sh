#!/usr/bin/env bash
# The Debian package as `make deb` packs it (the test build's own programs), checked
# as Debian and the desktops check one: lintian with no error and no warning, the desktop entry
# and the AppStream metadata through their validators, and what lintian does not look at: the
# polkit actions where polkitd reads them, naming the installed helper by the tasks it takes;
# stripped programs; the dependencies the jobs need; the manual pages and completions.
# Usage: deb_test.sh SOURCE_DIR BUILD_DIR WORK_DIR. Exits 77 (with the reason) without the tools.
set -euo pipefail
src=$(readlink -f "$1")
build=$2
work=$3
for tool in lintian desktop-file-validate appstreamcli dpkg-deb cpack; do
  command -v $tool >/dev/null || { echo "SKIP: $tool is not installed" >&2; exit 77; }
done
mkdir -p "$work"
work=$(readlink -f "$work")
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

deb=$("$src/tests/package/deb-of-tree" "$build")
echo "package: $deb ($(du -h "$deb" | cut -f1))" >&2

# lintian: nothing at error or warning level (information and pedantic notes are allowed; the
# package's one override is for Debian's archive only).
if ! lintian --fail-on error,warning --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1; then
  fail "lintian:"; cat "$work/lintian.txt" >&2
fi

rm -rf "$work/root"
dpkg-deb -x "$deb" "$work/root"
root=$work/root
control() { dpkg-deb -f "$deb" "$1"; }

desktop=$root/usr/share/applications/app.vessik.Vessik.desktop
metainfo=$root/usr/share/metainfo/app.vessik.Vessik.metainfo.xml
[ -f "$desktop" ] && desktop-file-validate "$desktop" >&2 || fail "desktop entry missing or invalid"
[ -f "$metainfo" ] && appstreamcli validate --no-net "$metainfo" >&2 ||
  fail "metainfo missing or invalid"
grep -qx 'Exec=vessik %f' "$desktop" || fail "desktop entry does not pass the image"
grep -q '^MimeType=.*application/x-cd-image;.*application/x-raw-disk-image-xz-compressed;' \
  "$desktop" || fail "desktop entry opens no disk images"
for icon in 32x32/apps/app.vessik.Vessik.png 128x128/apps/app.vessik.Vessik.png \
  256x256/apps/app.vessik.Vessik.png scalable/apps/app.vessik.Vessik.svg; do
  [ -f "$root/usr/share/icons/hicolor/$icon" ] || fail "no icon $icon"
done

# The versions the package states agree: the package's, the changelog's, the metainfo's.
version=$(control Version)
zcat "$root/usr/share/doc/vessik/changelog.Debian.gz" | head -1 | grep -q "^vessik ($version)" ||
  fail "changelog's newest entry is not $version"
grep -q "<release version=\"${version%-*}\"" "$metainfo" ||
  fail "metainfo's newest release is not ${version%-*}"

# Dependencies: the tools the jobs run, and the libraries found by dpkg-shlibdeps.
depends=$(control Depends)
for needed in util-linux mount fdisk dosfstools exfatprogs pkexec libc6 libzstd1 libssl3; do
  grep -qE "(^|[,|] *)$needed( |,|$)" <<<"$depends" || fail "Depends lacks $needed: $depends"
done
[ "$(control Recommends)" = wimtools ] || fail "Recommends is not wimtools"
[ -n "$(control Description | sed -n 3p)" ] || fail "no long description"

# Stripped: no symbol table, no debug information.
for program in usr/bin/vessik-cli usr/libexec/vessik/vessik-helper usr/libexec/vessik/vessik; do
  [ -f "$root/$program" ] || { fail "no $program"; continue; }
  if readelf -S "$root/$program" | grep -q -e '\.symtab' -e '\.debug_'; then
    fail "$program is not stripped"
  fi
done

# Manual pages and completions, in the folders man and the shells read.
for file in usr/share/man/man1/vessik.1.gz usr/share/man/man1/vessik-cli.1.gz \
  usr/share/bash-completion/completions/vessik-cli usr/share/zsh/vendor-completions/_vessik-cli \
  usr/share/fish/vendor_completions.d/vessik-cli.fish usr/share/doc/vessik/copyright; do
  [ -s "$root/$file" ] || fail "no $file"
done

# polkit: the actions where polkitd reads them, each naming the installed helper and a task
# that the helper takes (an unknown task is its usage error, status 2, before anything else).
policy=$root/usr/share/polkit-1/actions/app.vessik.Vessik.policy
if [ -f "$policy" ]; then
  python3 - "$policy" "$root/usr/libexec/vessik/vessik-helper" >&2 <<'PY' || fail "polkit actions"
import subprocess, sys, xml.etree.ElementTree as ET
policy, helper = sys.argv[1], sys.argv[2]
actions = ET.parse(policy).getroot().findall("action")
tasks = {}
for a in actions:
    notes = {n.get("key"): n.text for n in a.findall("annotate")}
    assert notes["org.freedesktop.policykit.exec.path"] == "/usr/libexec/vessik/vessik-helper", notes
    tasks[a.get("id")] = notes["org.freedesktop.policykit.exec.argv1"]
    for m in a.findall("message"):
        assert "$(command_line)" in m.text, m.text  # the disks are named
assert sorted(tasks.values()) == ["restore", "write", "write-and-power-off"], tasks
def status(task):
    return subprocess.run([helper, task, "/dev/null"], stdin=subprocess.DEVNULL,
                          capture_output=True).returncode
for action, task in tasks.items():
    assert status(task) != 2, f"{action}: the helper does not take the task {task}"
assert status("erase") == 2, "the helper takes any task"
PY
else
  fail "no polkit action in /usr/share/polkit-1/actions"
fi
[ -z "$(find "$root" -path '*/local/*' -print -quit)" ] || fail "files under a local prefix"

exit $status
