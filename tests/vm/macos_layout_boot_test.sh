#!/usr/bin/env bash
# Proof that a Windows stick laid out as a Mac lays it out starts a computer. `diskutil
# eraseDisk MS-DOS WINSETUP GPT` makes a 200 MiB EFI system partition first (an empty FAT32
# named EFI) and the FAT32 volume WINSETUP second, and the installer's files, the UEFI loader
# among them, go to the second. The firmware must find \EFI\BOOT\BOOTX64.EFI on WINSETUP, past
# the empty ESP. The stick is made here on a file (sfdisk, mtools) exactly in that layout and
# booted under OVMF as a USB stick; its loader prints this run's marker on the serial line.
# Usage: macos_layout_boot_test.sh BUILD_DIR. Exit 77 means skipped, with the reason on stderr.
set -euo pipefail
build=$(readlink -f "$1")
here=$(dirname "$(readlink -f "$0")")
. "$here/boot-lib.sh"

boot_require uefi
for tool in sfdisk mformat mmd mcopy grub-mkstandalone; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed" >&2; exit 77; }
done
[ -d /usr/lib/grub/x86_64-efi ] ||
  { echo "SKIP: GRUB's x86_64-efi files are not installed (grub-efi-amd64-bin)" >&2; exit 77; }

work=$build/boot/macos-layout
rm -rf "$work"
mkdir -p "$work"
marker=$(boot_marker)
make_marker_efi_loader "$marker" "$work/BOOTX64.EFI" >"$work/grub-mkstandalone.log" 2>&1 ||
  { cat "$work/grub-mkstandalone.log" >&2; exit 1; }

# diskutil's GPT layout: the ESP at sector 40, 409600 sectors (200 MiB), named "EFI System
# Partition"; the data partition right after it, of type Microsoft basic data for MS-DOS.
stick=$work/stick.img
truncate -s $((640 * 1024 * 1024)) "$stick"
sfdisk --quiet --no-reread --no-tell-kernel "$stick" <<'TABLE'
label: gpt
first-lba: 34
start=40, size=409600, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, name="EFI System Partition"
start=409640, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name="WINSETUP"
TABLE
esp_offset=$((40 * 512))
data_offset=$((409640 * 512))
data_sectors=$(( $(sfdisk --json "$stick" | python3 -c 'import json,sys; print(json.load(sys.stdin)["partitiontable"]["partitions"][1]["size"])') ))
# FAT32 on both, as diskutil formats them; the ESP stays empty.
mformat -i "$stick@@$esp_offset" -F -v EFI -T 409600 -h 64 -s 32 -H 40 ::
mformat -i "$stick@@$data_offset" -F -v WINSETUP -T "$data_sectors" -h 64 -s 32 -H 409640 ::
mmd -i "$stick@@$data_offset" ::/EFI ::/EFI/BOOT
mcopy -i "$stick@@$data_offset" "$work/BOOTX64.EFI" ::/EFI/BOOT/BOOTX64.EFI
if mdir -i "$stick@@$esp_offset" ::/EFI >/dev/null 2>&1; then
  echo "FAIL: the ESP was meant to be empty" >&2; exit 1
fi

boot_stick uefi "$stick" "$work" macos-layout-ovmf 300 "$marker" efi || exit 1
echo "PASS: OVMF boots the loader from WINSETUP, the second partition, past the empty ESP" >&2
