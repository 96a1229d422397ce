#!/usr/bin/env bash
# Proof that a stick written in mode raw starts a computer: a BIOS + UEFI hybrid image made
# with grub-mkrescue, written by `vessik-cli write` to a loop device that lsblk shows as a USB
# stick, then booted from that device as a USB stick under SeaBIOS and under OVMF. Its GRUB
# prints this run's marker on the serial line and powers off.
# Usage: raw_boot_test.sh BUILD_DIR. Exit 77 means skipped, with the reason on standard error.
set -euo pipefail
build=$(readlink -f "$1")
here=$(dirname "$(readlink -f "$0")")
. "$here/boot-lib.sh"

[ "$(id -u)" = 0 ] || { echo "SKIP: writing a loop device needs root" >&2; exit 77; }
[ -e /dev/loop-control ] || { echo "SKIP: this system has no loop devices" >&2; exit 77; }
boot_require bios uefi
for tool in grub-mkrescue xorriso mformat losetup partx; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed" >&2; exit 77; }
done
# grub-mkrescue puts every GRUB platform it finds under /usr/lib/grub into the image, so both
# must be there for the image to start under both firmwares.
for platform in i386-pc x86_64-efi; do
  [ -d /usr/lib/grub/$platform ] ||
    { echo "SKIP: GRUB's $platform files are not installed (grub-pc-bin, grub-efi-amd64-bin)" >&2; exit 77; }
done

work=$build/boot/raw
rm -rf "$work"
mkdir -p "$work/tree/boot/grub" "$work/bin"
marker=$(boot_marker)
marker_grub_cfg "$marker" "$work/tree/boot/grub/grub.cfg"
# No -d: with one directory grub-mkrescue makes an image for that platform alone.
grub-mkrescue -o "$work/hybrid.img" --fonts= --locales= --themes= --compress=xz "$work/tree" \
  >"$work/grub-mkrescue.log" 2>&1 || { cat "$work/grub-mkrescue.log" >&2; exit 1; }
entries=$(xorriso -indev "$work/hybrid.img" -report_el_torito plain 2>/dev/null | grep "El Torito boot img" || true)
for kind in BIOS UEFI; do
  echo "$entries" | grep -q " $kind " ||
    { echo "FAIL: grub-mkrescue made no $kind boot entry; its boot records:" >&2; echo "$entries" >&2; exit 1; }
done

# The stick: larger than the image, and its start full of an earlier owner's bytes.
truncate -s $((64 * 1024 * 1024)) "$work/stick.usb-stick"
head -c $((8 * 1024 * 1024)) /dev/urandom | dd of="$work/stick.usb-stick" conv=notrunc status=none
loop=$(losetup --find --show "$work/stick.usb-stick")
trap 'losetup -d "$loop"' EXIT
# A device number used before may still carry its earlier user's partition nodes.
partx -d "$loop" 2>/dev/null || true

# The test build's CLI and its helper: the helper checks the disk again against its own list,
# where a loop device over a *.usb-stick file counts as a stick.
ln -s "$here/../fakes/lsblk-usb" "$work/bin/lsblk"
PATH=$work/bin:$PATH VESSIK_USB_DISKS=${loop#/dev/} \
  "$build/tests/bin/vessik-cli" write "$work/hybrid.img" "$loop" --yes >"$work/write.log" 2>&1 ||
  { echo "FAIL: vessik-cli write to $loop failed:" >&2; cat "$work/write.log" >&2; exit 1; }
cmp -n "$(stat -c %s "$work/hybrid.img")" "$work/hybrid.img" "$loop" ||
  { echo "FAIL: $loop does not hold the image after the write" >&2; exit 1; }

failed=0
boot_stick bios "$loop" "$work" seabios 300 "$marker" pc || failed=1
boot_stick uefi "$loop" "$work" ovmf 300 "$marker" efi || failed=1
[ $failed = 0 ] || exit 1
echo "PASS: the raw-written stick boots under SeaBIOS and under OVMF" >&2
