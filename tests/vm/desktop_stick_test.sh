#!/usr/bin/env bash
# Both modes on a Linux desktop as users have it: a QEMU machine with Debian's kernel and
# userland running systemd-udevd, the D-Bus system bus, udisks2 and the udiskie automounter.
# Six times a stick carrying an MBR and a FAT32 volume is hot-plugged on the xHCI bus, the
# desktop mounts it, vessik-cli (from the package, installed with apt) writes it as a user,
# through the real pkexec and polkitd, three times in mode raw
# and three times in mode windows; then nothing of ours may be left mounted or attached, the
# stick is ejected (the last raw one powered down by `vessik-cli write --eject` itself) and
# pulled out, and its image is read on the host: raw -> the image's bytes,
# restore (one more stick, given back by `vessik-cli restore`) -> one MBR FAT32 volume,
# windows -> GPT, FAT32 "WINSETUP", `fsck.fat -n`, the ISO's tree, `wimlib-imagex verify`.
# Then the inventory with disks in use: two sticks in an md array, one under a device-mapper
# target and one whose volume is mounted only in another mount namespace are not offered; a
# free stick is. Usage: desktop_stick_test.sh BUILD_DIR. Logs stay in BUILD_DIR/vm/desktop.
# Exit 77 means skipped, with the reason on standard error.
set -euo pipefail
build=$(readlink -f "$1")
here=$(dirname "$(readlink -f "$0")")
. "$here/vm-lib.sh"
vm_require
# Root for debootstrap and for the sticks' images in the build folder.
[ "$(id -u)" = 0 ] || { echo "SKIP: the desktop machine is built as root" >&2; exit 77; }
for tool in mlabel python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed" >&2; exit 77; }
done
command -v cpack >/dev/null || { echo "SKIP: cpack is not installed" >&2; exit 77; }

work=$build/vm/desktop
rm -rf "$work"
mkdir -p "$work/data/vessik" "$work/sticks" "$work/checks"
# vessik as a user gets it: the package, packed as `make deb` packs it, of the tested programs.
deb=$("$here/../package/deb-of-tree" "$build") || exit $?
cp "$deb" "$work/data/vessik/"
deb=$work/data/vessik/$(basename "$deb")
# The root holds what the package depends on (the first of each alternative), so apt in the
# machine installs it without a mirror.
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/ //g' | paste -sd,)
started=$(date +%s)
machine=$("$here/build-desktop-root.sh" "$depends") || exit $?
echo "machine ready after $(( $(date +%s) - started )) s: $machine" >&2
cp "$here/desktop-init.sh" "$work/data/desktop-init.sh"

make_windows_tree "$work/tree" "$work/scratch"
make_iso "$work/tree" "$work/data/Win11_Test.iso"
head -c $((3 * 1024 * 1024 + 517)) /dev/urandom >"$work/data/raw.img"

# A stick as it comes from a shop: an MBR with one FAT32 partition from 1 MiB, holding a file.
# Made with userspace tools only, so nothing on this host mounts it.
make_fat_stick() {  # image, size in MiB, label
  truncate -s "$(($2 * 1024 * 1024))" "$1"
  printf 'label: dos\nstart=2048, type=c\n' | sfdisk -q "$1"
  mkfs.fat -F 32 -n "$3" --offset 2048 "$1" $((($2 - 1) * 1024)) >/dev/null
  echo "old contents" >"$work/scratch/OLD.TXT"
  MTOOLS_SKIP_CHECK=1 mcopy -i "$1@@1M" "$work/scratch/OLD.TXT" ::OLD.TXT
}
raw_size=64
win_size=640
# rst1: a stick the desktop has mounted, given back as one empty volume by vessik-cli restore.
rounds="raw1 win1 raw2 win2 raw3 win3 rst1"
# This round's stick is powered down by vessik-cli write --eject (the SCSI disk deleted through
# sysfs) instead of being unmounted by the scenario before it is pulled out.
eject_round=raw3
upper() { printf '%s' "$1" | tr '[:lower:]' '[:upper:]'; }
for round in $rounds; do
  case $round in
    raw* | rst*) make_fat_stick "$work/sticks/$round.img" $raw_size "STICK_$(upper "$round")" ;;
    win*) make_fat_stick "$work/sticks/$round.img" $win_size "STICK_$(upper "$round")" ;;
  esac
done
# The disks-in-use sticks, told apart in the machine by their sizes.
inv_size() {  # stick name -> its size in MiB
  case $1 in
    inv-md1) echo 40 ;; inv-md2) echo 41 ;; inv-dm) echo 42 ;; inv-free) echo 43 ;; inv-ns) echo 96 ;;
  esac
}
for stick in inv-md1 inv-md2 inv-dm inv-free; do
  truncate -s "$(($(inv_size $stick) * 1024 * 1024))" "$work/sticks/$stick.img"
done
make_fat_stick "$work/sticks/inv-ns.img" "$(inv_size inv-ns)" STICK_NS

inventory=""
for stick in inv-md1 inv-md2 inv-dm inv-free inv-ns; do
  inventory="$inventory${inventory:+ }$stick=$(inv_size $stick)"
done
cp "$here/desktop-scenario.sh" "$work/data/scenario.sh"
cat >"$work/data/scenario.conf" <<CONF
rounds="$rounds"
eject_round=$eject_round
inventory="$inventory"
CONF
make_data_disk "$work/data" "$work/data.img"

# KVM where it works, else software emulation. Inside some virtual machines /dev/kvm opens but a
# guest under it never gets far: the kernel alone, without a root, must reach its panic.
accel=tcg
if [ -w /dev/kvm ] && timeout 20 qemu-system-x86_64 -accel kvm -nodefaults -display none \
  -no-reboot -m 256 -serial stdio -kernel "$machine/vmlinuz" -append "console=ttyS0 panic=-1" \
  </dev/null 2>/dev/null | grep -a -q -m1 "Kernel panic"; then
  accel=kvm
fi
echo "booting the desktop machine ($accel)" >&2
boot=$(date +%s)
status=0
python3 "$here/desktop-drive.py" "$work/qmp.sock" "$work/console.log" "$work/sticks" 1500 -- \
  qemu-system-x86_64 -accel "$accel" -smp 2 -m 1536 -nodefaults -display none -no-reboot \
  -monitor none -serial "file:$work/console.log" \
  -kernel "$machine/vmlinuz" -initrd "$machine/initrd.img" \
  -append "console=ttyS0 panic=-1 quiet loglevel=3" \
  -drive "if=virtio,format=raw,file=$machine/root.ext4,snapshot=on" \
  -drive "if=virtio,format=raw,file=$work/data.img,readonly=on" \
  -device qemu-xhci,id=xhci 2>"$work/drive.log" || status=$?
echo "the machine ran $(( $(date +%s) - boot )) s" >&2
console=$work/plain-console.log
tr -d '\r' <"$work/console.log" >"$console"

failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
[ $status = 0 ] || fail "the machine did not finish (driver: $(tail -3 "$work/drive.log" | tr '\n' ' '))"
grep -q "^VESSIK-VM: package installed" "$console" ||
  fail "apt did not install the package: $(grep -a '^VESSIK-LOG apt.log' "$console" | tail -5 | paste -sd ';')"
grep -q "^VESSIK-VM: desktop ready" "$console" || fail "the desktop stack did not come up"
grep -q "^VESSIK-VM: scenario ends" "$console" || fail "the scenario did not run to its end"

value() { sed -n "s/^$1//p" "$console" | tail -1; }  # the rest of the last line starting so

for round in $rounds; do
  mode=raw
  [[ $round == win* ]] && mode=windows
  [[ $round == rst* ]] && mode=restore
  [ -n "$(value "VESSIK-ROUND $round automounted=")" ] ||
    { fail "$round: the desktop never mounted the stick before the write"; continue; }
  [ "$(value "VESSIK-ROUND $round listed=")" = 1 ] ||
    fail "$round: vessik-cli list does not say where the desktop mounted the stick"
  rc=$(value "VESSIK-ROUND $round rc=")
  if [ "$rc" != 0 ]; then
    # Its last words: the lines that are not progress.
    said=$(sed -n "s/^VESSIK-OUT $round: //p" "$console" | grep -v -e '%' -e '^\s*$' | uniq | paste -sd '/')
    fail "$round: vessik-cli ($mode) ended with ${rc:-no status}: $said"
  fi
  if grep -q "^VESSIK-LEFT $round: " "$console"; then
    fail "$round: left behind after the job: $(sed -n "s/^VESSIK-LEFT $round: //p" "$console" | paste -sd ';')"
  fi
  # The desktop must see nothing of the job while it runs; afterwards it may mount the finished
  # installer or restored volume, which then carries its new label.
  new_label=WINSETUP
  [ $mode = restore ] && new_label=RESTORED
  acted=$(sed -n "s/^VESSIK-DESKTOP $round: //p" "$console" |
    grep -v -E "/sd[a-z]+1[: ].*/media/root/$new_label[0-9]*'?\.?$" | paste -sd ';' || true)
  [ $mode != raw ] || acted=$(sed -n "s/^VESSIK-DESKTOP $round: //p" "$console" | paste -sd ';')
  [ -z "$acted" ] || fail "$round: the automounter acted on what the job was making: $acted"
  if [ "$round" = "$eject_round" ] && [ "$(value "VESSIK-ROUND $round powered-down=")" != yes ]; then
    fail "$round: vessik-cli write --eject left the disk in the system"
  fi
  grep -q "^VESSIK-GONE $round" "$console" || { fail "$round: the stick was not pulled out"; continue; }
  stick=$work/sticks/$round.img
  if [ $mode = restore ]; then
    # One MBR partition from 1 MiB to the end, FAT32 labelled RESTORED, nothing else left.
    signatures=$(wipefs -n --noheadings -O TYPE "$stick" | paste -sd ' ')
    [ "$signatures" = dos ] || fail "$round: signatures left on the restored stick: $signatures"
    table=$(sfdisk --dump "$stick" | grep "^$stick")
    sectors=$(($(stat -c %s "$stick") / 512))
    [ "$(echo "$table" | wc -l)" = 1 ] && [[ $table == *"start=        2048, size="*"$((sectors - 2048)), type=c" ]] ||
      fail "$round: not one FAT32 partition over the disk: $table"
    part=$work/checks/$round-part.img
    dd if="$stick" of="$part" bs=1M skip=1 status=none
    fsck.fat -n "$part" >/dev/null 2>&1 || fail "$round: fsck.fat -n fails on the restored volume"
    label=$(MTOOLS_SKIP_CHECK=1 mlabel -i "$part" -s :: 2>&1)
    [[ $label == *"RESTORED"* ]] || fail "$round: the restored volume's label: $label"
    continue
  fi
  if [ $mode = raw ]; then
    cmp -n "$(stat -c %s "$work/data/raw.img")" "$work/data/raw.img" "$stick" >/dev/null ||
      fail "$round: the stick does not start with the image's bytes"
    continue
  fi
  part=$work/checks/$round-part.img
  layout=$(check_installer_layout "$stick" "$part" 2>&1) ||
    { fail "$round: the stick is no installer: $(echo "$layout" | tail -1)"; continue; }
  extract_trees "$part" "$work/data/Win11_Test.iso" "$work/checks/$round-stick" "$work/checks/$round-iso"
  diff -r "$work/checks/$round-iso" "$work/checks/$round-stick" >"$work/checks/$round.diff" 2>&1 ||
    fail "$round: the stick's tree differs from the ISO's: $(head -3 "$work/checks/$round.diff" | paste -sd ';')"
  wimlib-imagex verify "$work/checks/$round-stick/sources/install.wim" >/dev/null 2>&1 ||
    fail "$round: wimlib-imagex verify fails on the stick's install.wim"
done

# The inventory: every stick listed while free, then none but the free one once in use.
listed() {  # name of the list, then the paths expected in it; fails unless exactly those
  local list
  list=$(sed -n "/^VESSIK-LIST-$1-BEGIN/,/^VESSIK-LIST-$1-END/p" "$console" | sed '1d;$d')
  shift
  python3 - "$list" "$@" <<'PY'
import json, sys
text, wanted = sys.argv[1], sys.argv[2:]
try:
    paths = sorted(d["path"] for d in json.loads(text))
except ValueError:
    sys.exit("not a JSON list: %r" % text[:300])
if paths != sorted(wanted):
    sys.exit("listed %s, wanted %s" % (paths, sorted(wanted)))
PY
}
sticks=$(value "VESSIK-INVENTORY ")
dev() { echo "$sticks" | tr ' ' '\n' | sed -n "s/^$1=//p"; }
if [ -z "$sticks" ]; then
  fail "the inventory scenario did not run"
else
  out=$(listed FREE "$(dev inv-md1)" "$(dev inv-md2)" "$(dev inv-dm)" "$(dev inv-free)" "$(dev inv-ns)" 2>&1) ||
    fail "list before the sticks were put to use: $out"
  grep -q "^VESSIK-INUSE ready" "$console" ||
    fail "the md array, the device-mapper target or the other namespace's mount was not set up: $(sed -n 's/^VESSIK-INUSE //p' "$console" | paste -sd ';')"
  out=$(listed INUSE "$(dev inv-free)" 2>&1) ||
    fail "list with md members ($(dev inv-md1), $(dev inv-md2)), a device-mapper member ($(dev inv-dm)) and a volume mounted in another namespace ($(dev inv-ns)): $out"
fi

if [ $failed != 0 ]; then
  echo "--- scenario lines of the console ($work/console.log)" >&2
  grep -E "^VESSIK-(ROUND|OUT|LEFT|DESKTOP|INUSE|INVENTORY|VM)" "$console" >&2 || true
  exit 1
fi
echo "PASS: the package installed with apt; three raw and three windows writes and a restore, by a user through pkexec and polkitd, on automounted sticks left nothing behind; disks in use were not offered ($(( $(date +%s) - started )) s)" >&2
