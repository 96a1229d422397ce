#!/usr/bin/env bash
# The boot check itself: a stick that cannot start, or that starts a loader from an earlier
# run, must fail the check and say what did not happen, without waiting for the time limit.
# Usage: boot_failure_test.sh BUILD_DIR. Exit 77 means skipped, with the reason on standard error.
set -euo pipefail
build=$(readlink -f "$1")
here=$(dirname "$(readlink -f "$0")")
. "$here/boot-lib.sh"

boot_require bios uefi
for tool in grub-mkstandalone sfdisk mkfs.fat mcopy; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed" >&2; exit 77; }
done

work=$build/boot/failures
rm -rf "$work"
mkdir -p "$work"
marker=$(boot_marker)

# A blank stick: nothing for either firmware to start.
truncate -s $((16 * 1024 * 1024)) "$work/blank.img"

# A stick whose UEFI loader prints another run's marker: GPT, one FAT32 partition, the
# removable-media loader path.
make_marker_efi_loader "$(boot_marker)" "$work/bootx64.efi" >/dev/null 2>&1
truncate -s $((64 * 1024 * 1024)) "$work/stale.img"
echo 'label: gpt
start=2048, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7' | sfdisk -q "$work/stale.img"
truncate -s $(((64 * 1024 * 1024) - (2048 + 33) * 512)) "$work/stale.part"
mkfs.fat -F 32 -n STALE "$work/stale.part" >/dev/null
export MTOOLS_SKIP_CHECK=1
mmd -i "$work/stale.part" ::/EFI ::/EFI/BOOT
mcopy -i "$work/stale.part" "$work/bootx64.efi" ::/EFI/BOOT/BOOTX64.EFI
dd if="$work/stale.part" of="$work/stale.img" bs=512 seek=2048 conv=notrunc,sparse status=none

# firmware | stick | what the failure must say
cases=(
  "bios|blank.img|SeaBIOS found nothing to boot on the stick"
  "uefi|blank.img|OVMF found no loader it could start and stopped at its boot menu"
  "uefi|stale.img|a loader from another run started"
)
failed=0
for entry in "${cases[@]}"; do
  IFS='|' read -r firmware stick expected <<<"$entry"
  name=$firmware-${stick%.img}
  # The limit is far beyond a dead end's few seconds: reaching it means the check waited it out.
  if boot_stick "$firmware" "$work/$stick" "$work" "$name" 600 "$marker" efi 2>"$work/$name.report"; then
    echo "FAIL: $name passed the boot check" >&2
    failed=1
  elif ! grep -q -- "$expected" "$work/$name.report"; then
    echo "FAIL: $name: the report does not say \"$expected\":" >&2
    cat "$work/$name.report" >&2
    failed=1
  elif grep -q "within 600 s" "$work/$name.report"; then
    echo "FAIL: $name: the check waited for its time limit instead of seeing the dead end" >&2
    failed=1
  else
    echo "$name: failed as it should: $(grep -m1 -- "$expected" "$work/$name.report" | sed 's/^ *//')" >&2
  fi
done
[ $failed = 0 ] || exit 1
echo "PASS: unbootable and stale sticks fail the boot check, naming why" >&2
