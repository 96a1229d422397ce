#!/usr/bin/env bash
# End-to-end proof of both modes on Linux in a virtual machine running Debian's kernel: two
# emulated USB sticks, found by `vessik-cli list --json` as they are; a raw image written to
# one and compared byte for byte, a Windows installer made on the other and read back on the
# host (GPT, FAT32 "WINSETUP", the ISO's whole tree) and then booted under UEFI firmware as a
# USB stick: its loader, taken from the ISO, prints this run's marker on the serial line.
# Usage: windows_stick_test.sh BUILD_DIR
# Exit 77 means skipped, with the reason on standard error.
set -euo pipefail
build=$(readlink -f "$1")
here=$(dirname "$(readlink -f "$0")")
. "$here/vm-lib.sh"
vm_require

work=$build/vm/windows-stick
rm -rf "$work"
mkdir -p "$work/data"
"$here/build-root.sh" "$build/vessik-cli" "$build/vm" || exit $?

marker=$(boot_marker)
make_windows_tree "$work/tree" "$work/scratch" "$marker"
make_iso "$work/tree" "$work/data/Win11_Test.iso"
head -c $((3 * 1024 * 1024 + 517)) /dev/urandom >"$work/data/raw.img"
raw_size=$((64 * 1024 * 1024))
win_size=$((640 * 1024 * 1024))
truncate -s $raw_size "$work/raw-stick.img"
truncate -s $win_size "$work/win-stick.img"
# Old contents the writes must replace: a stray signature and a file system on the Windows one.
mkfs.ext4 -q -F "$work/win-stick.img"

cat >"$work/data/scenario.sh" <<SCENARIO
# Which stick is which, by size, as the kernel sees them.
for d in /sys/block/sd*; do
  case \$((\$(cat \$d/size) * 512)) in
    $raw_size) raw=/dev/\${d##*/} ;;
    $win_size) win=/dev/\${d##*/} ;;
  esac
done
echo "VESSIK-STICKS raw=\$raw win=\$win"
echo VESSIK-LIST-BEGIN
vessik-cli list --json
echo "VESSIK-LIST rc=\$?"
echo VESSIK-LIST-END
vessik-cli write /data/raw.img "\$raw" --yes
echo "VESSIK-RAW rc=\$?"
vessik-cli write /data/Win11_Test.iso "\$win" --mode windows --yes
echo "VESSIK-WINDOWS rc=\$?"
echo "VESSIK-MOUNTS-BEGIN"; grep -c "/dev/sd" /proc/mounts; echo "VESSIK-MOUNTS-END"
dmesg | tail -5
SCENARIO
echo 2 >"$work/data/sticks"
make_data_disk "$work/data" "$work/data.img"

start=$(date +%s)
vm_boot "$build" "$work/data.img" "$work/console.log" 900 "$work/raw-stick.img" "$work/win-stick.img" || {
  echo "FAIL: the machine did not finish; console in $work/console.log" >&2
  tail -40 "$work/console.log" >&2
  exit 1
}
echo "machine ran $(( $(date +%s) - start )) s" >&2
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

grep -aq "VESSIK-VM: scenario ends" "$work/console.log" || fail "scenario did not run to its end"
sticks=$(grep -a -o "VESSIK-STICKS raw=[^ ]* win=[^ ]*" "$work/console.log" | tr -d '\r')
raw_dev=$(echo "$sticks" | sed -n 's/.*raw=\([^ ]*\).*/\1/p')
win_dev=$(echo "$sticks" | sed -n 's/.*win=\([^ ]*\).*/\1/p')
list=$(sed -n '/VESSIK-LIST-BEGIN/,/VESSIK-LIST-END/p' "$work/console.log" | tr -d '\r' | sed '1d;$d' | grep -v 'VESSIK-LIST rc=')
python3 - "$list" "$raw_dev" "$win_dev" "$raw_size" "$win_size" <<'PY' || fail "list --json did not show both sticks as they are"
import json, sys
text, raw, win, raw_size, win_size = sys.argv[1:]
devices = json.loads(text)
by_path = {d["path"]: d for d in devices}
assert raw and win, "sticks not found in the machine"
assert set(by_path) == {raw, win}, "listed: %s" % sorted(by_path)
assert by_path[raw]["size"] == int(raw_size) and by_path[win]["size"] == int(win_size), devices
PY
[ "$(console_rc "$work/console.log" VESSIK-RAW)" = 0 ] || fail "raw write did not succeed"
[ "$(console_rc "$work/console.log" VESSIK-WINDOWS)" = 0 ] || fail "windows write did not succeed"

# Raw: the image's bytes at the start of the stick, exactly.
raw_len=$(stat -c %s "$work/data/raw.img")
cmp -n "$raw_len" "$work/data/raw.img" "$work/raw-stick.img" || fail "raw stick differs from the image"

# Windows: layout, file system, and the whole tree.
if check_installer_layout "$work/win-stick.img" "$work/win-part.img"; then
  extract_trees "$work/win-part.img" "$work/data/Win11_Test.iso" "$work/from-stick" "$work/from-iso"
  diff -r "$work/from-iso" "$work/from-stick" || fail "stick tree differs from the ISO's"
  [ -f "$work/from-stick/sources/install.wim" ] || fail "install.wim missing on the stick"
  [ -f "$work/from-stick/efi/Microsoft/Boot/BCD" ] || fail "mixed-case path missing on the stick"
else
  fail "installer layout"
fi

if [ $failed != 0 ]; then
  echo "--- console" >&2
  tr -d '\r' <"$work/console.log" | grep -av "^\s*$" | tail -60 >&2
  exit 1
fi

# The Windows stick as a computer sees it: the firmware has to find the loader through the
# partition table, the FAT32 file system and the removable-media path, letter case included.
(boot_require uefi) || {
  echo "SKIP: the sticks were made as they should be, but there is no UEFI firmware to boot one" >&2
  exit 77
}
boot_require uefi
boot_stick uefi "$work/win-stick.img" "$work" windows-ovmf 300 "$marker" efi || exit 1
echo "PASS: raw and windows writes through the machine's USB sticks; the Windows stick boots" >&2
