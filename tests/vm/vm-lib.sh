# Shared parts of the virtual-machine runs (sourced): a Windows-like image tree, the data disk
# the machine reads its scenario and images from, the boot itself, and the host-side reading
# of a finished stick with userspace tools only.
. "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/boot-lib.sh"

# Exits 77 (skipped) with a reason when this host cannot run the machine at all.
vm_require() {
  local tool
  for tool in qemu-system-x86_64 genisoimage wimlib-imagex xorriso mcopy fsck.fat sfdisk \
    mkfs.ext4 cpio grub-mkstandalone; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed" >&2; exit 77; }
  done
  [ -d /usr/lib/grub/x86_64-efi ] ||
    { echo "SKIP: GRUB's x86_64-efi files are not installed (grub-efi-amd64-bin)" >&2; exit 77; }
}

# A Windows-like tree in $1: boot.wim and install.wim made by wimlib from small random trees,
# names in mixed case as Windows images have them, and a real UEFI loader at the path where
# firmware looks on removable media, printing the marker $3 (or a fresh one) when started.
make_windows_tree() {
  local tree=$1 scratch=$2 marker=${3:-$(boot_marker)}
  mkdir -p "$tree/sources" "$tree/efi/boot" "$tree/efi/Microsoft/Boot" "$tree/Boot" \
    "$tree/support/Logging" "$scratch/pe/Windows/System32" "$scratch/os/Program Files/App"
  head -c 300000 /dev/urandom >"$scratch/pe/Windows/System32/winpeshl.exe"
  head -c 700000 /dev/urandom >"$scratch/os/Program Files/App/Big Data.bin"
  echo "hello" >"$scratch/os/ReadMe.TXT"
  wimlib-imagex capture "$scratch/pe" "$tree/sources/boot.wim" "Microsoft Windows PE" >/dev/null
  wimlib-imagex capture "$scratch/os" "$tree/sources/install.wim" "Windows 11 Pro" >/dev/null
  make_marker_efi_loader "$marker" "$tree/efi/boot/bootx64.efi" >/dev/null
  head -c 12288 /dev/urandom >"$tree/efi/Microsoft/Boot/BCD"
  head -c 4096 /dev/urandom >"$tree/Boot/BCD"
  head -c 80000 /dev/urandom >"$tree/setup.exe"
  printf '[AutoRun.Amd64]\nopen=setup.exe\n' >"$tree/autorun.inf"
  echo "log" >"$tree/support/Logging/LogConfig.XML"
  head -c 1000 /dev/urandom >"$tree/sources/Lang.INI"
  : >"$tree/sources/Empty File.txt"
}

# A UDF + ISO 9660 image of a tree, as Windows images are made (UDF carries the full sizes).
make_iso() {  # tree, iso
  genisoimage -quiet -udf -J -R -allow-limited-size -V WIN_TEST -o "$2" "$1" 2>/dev/null
}

# An ext4 data disk holding everything in a directory, made without mounting anything.
make_data_disk() {  # dir, image
  local bytes
  bytes=$(du -sb --apparent-size "$1" | cut -f1)
  truncate -s $((bytes + bytes / 10 + 64 * 1024 * 1024)) "$2"
  mkfs.ext4 -q -F -O ^has_journal -d "$1" "$2"
}

# Boots the machine with the data disk and the given stick images (USB, in that order) and
# keeps its console in $console. Fails when it does not power off in time.
vm_boot() {  # build_dir, data image, console log, timeout seconds, stick images...
  local build=$1 data=$2 console=$3 limit=$4
  shift 4
  local args=() i=0 stick
  for stick in "$@"; do
    args+=(-drive "if=none,id=stick$i,format=raw,file=$stick"
      -device "usb-storage,bus=xhci.0,drive=stick$i,removable=on")
    i=$((i + 1))
  done
  timeout "$limit" qemu-system-x86_64 -accel tcg -smp 2 -m 512 -nographic -no-reboot \
    -kernel "$build/vm/vmlinuz" -initrd "$build/vm/initrd.img" \
    -append "console=ttyS0 panic=-1 quiet loglevel=3" \
    -drive "if=virtio,format=raw,file=$data,readonly=on" \
    -device qemu-xhci,id=xhci "${args[@]}" </dev/null >"$console" 2>&1
}

# The value after "NAME rc=" on the console, or "none".
console_rc() {  # console, marker
  grep -a -o "$2 rc=[0-9]*" "$1" | tail -1 | sed 's/.*rc=//' || true
}

# The stick's one partition, as a file of its own (sparse), for the FAT tools.
extract_partition() {  # stick image, partition file
  local start size
  start=$(sfdisk -J "$1" | python3 -c 'import json,sys; print(json.load(sys.stdin)["partitiontable"]["partitions"][0]["start"])')
  size=$(sfdisk -J "$1" | python3 -c 'import json,sys; print(json.load(sys.stdin)["partitiontable"]["partitions"][0]["size"])')
  dd if="$1" of="$2" bs=512 skip="$start" count="$size" conv=sparse status=none
}

# Checks a stick as the installer leaves it: GPT with exactly one Microsoft basic data
# partition holding a clean FAT32 file system labelled WINSETUP. Prints what fails.
check_installer_layout() {  # stick image, partition file
  local table
  table=$(sfdisk -J "$1")
  python3 - "$table" <<'PY' || return 1
import json, sys
t = json.loads(sys.argv[1])["partitiontable"]
parts = t.get("partitions", [])
assert t["label"] == "gpt", "partition table is %s, not gpt" % t["label"]
assert len(parts) == 1, "%d partitions, not one" % len(parts)
assert parts[0]["type"].upper() == "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", parts[0]["type"]
PY
  extract_partition "$1" "$2"
  fsck.fat -n "$2" >/dev/null || { echo "fsck.fat -n reports faults" >&2; return 1; }
  [ "$(dd if="$2" bs=1 skip=82 count=8 status=none)" = "FAT32   " ] ||
    { echo "not FAT32" >&2; return 1; }
  [ "$(dd if="$2" bs=1 skip=71 count=11 status=none)" = "WINSETUP   " ] ||
    { echo "boot sector label is not WINSETUP" >&2; return 1; }
  MTOOLS_SKIP_CHECK=1 mlabel -s -i "$2" :: | grep -q "WINSETUP" ||
    { echo "volume label is not WINSETUP" >&2; return 1; }
}

# Copies the stick partition's tree and the ISO's tree out with userspace tools.
extract_trees() {  # partition file, iso, stick dir, iso dir
  mkdir -p "$3" "$4"
  MTOOLS_SKIP_CHECK=1 mcopy -s -n -m -i "$1" '::*' "$3/"
  xorriso -osirrox on -indev "$2" -extract / "$4" >/dev/null 2>&1
  chmod -R u+w "$4"
}
