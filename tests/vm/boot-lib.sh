# Booting a finished stick on an emulated computer (sourced): QEMU with the stick on a USB
# port, under SeaBIOS (legacy BIOS, QEMU's own firmware) or OVMF (UEFI), and a boot loader on
# the stick that prints a marker on the serial line and powers the machine off. The marker
# carries a token made for the run, so nothing but the loader written in this run can print it.
#
# Software emulation only: KVM, where a /dev/kvm exists here, is not dependable inside this
# kind of virtual machine.

ovmf_code=
ovmf_vars=

# Exits 77 (skipped) with a reason when the emulator or a firmware cannot be had. Arguments:
# the firmwares wanted, "bios" and/or "uefi".
boot_require() {
  command -v qemu-system-x86_64 >/dev/null ||
    { echo "SKIP: qemu-system-x86_64 is not installed (package qemu-system-x86)" >&2; exit 77; }
  local firmware
  for firmware in "$@"; do
    case $firmware in
      bios)
        [ -e /usr/share/seabios/bios-256k.bin ] ||
          { echo "SKIP: SeaBIOS is not installed (package seabios)" >&2; exit 77; } ;;
      uefi)
        # Debian 12 ships the 4 MiB build next to the older 2 MiB one; either boots.
        local size
        for size in _4M ""; do
          if [ -e "/usr/share/OVMF/OVMF_CODE$size.fd" ] && [ -e "/usr/share/OVMF/OVMF_VARS$size.fd" ]; then
            ovmf_code=/usr/share/OVMF/OVMF_CODE$size.fd
            ovmf_vars=/usr/share/OVMF/OVMF_VARS$size.fd
            break
          fi
        done
        [ -n "$ovmf_code" ] || { echo "SKIP: OVMF is not installed (package ovmf)" >&2; exit 77; } ;;
    esac
  done
}

# A fresh marker: a fixed word and a random token.
boot_marker() {
  echo "VESSIK-BOOT-OK-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
}

# A GRUB configuration that prints the marker and GRUB's platform ("pc" under BIOS, "efi"
# under UEFI) on the first serial port, then powers off.
marker_grub_cfg() {  # marker, output file
  cat >"$2" <<CFG
serial --unit=0 --speed=115200
terminal_input serial
terminal_output serial
echo "$1 \$grub_platform"
halt
CFG
}

# A UEFI loader for x86-64 in one file: GRUB with the marker configuration built in.
make_marker_efi_loader() {  # marker, output file
  local cfg
  cfg=$(mktemp)
  marker_grub_cfg "$1" "$cfg"
  grub-mkstandalone -O x86_64-efi --fonts= --locales= --themes= --compress=xz \
    --install-modules="normal echo halt serial terminal configfile" \
    -o "$2" "boot/grub/grub.cfg=$cfg"
  local status=$?
  rm -f "$cfg"
  return $status
}

# Lines of the logs, without carriage returns and terminal control sequences.
plain_log() {  # files...
  cat "$@" 2>/dev/null | tr -d '\r' | sed 's/\x1b\[[0-9;?=]*[A-Za-z]//g' | grep -av '^\s*$' || true
}

# What the firmware or the loader shows when it has given up: after that nothing more comes.
dead_end_pattern='No bootable device|UEFI Interactive Shell|No bootable option|grub> |grub rescue> '

# Boots STICK (an image file or a block device, attached read-only) as a USB stick under the
# firmware and waits for "MARKER PLATFORM" on the serial line, at most LIMIT seconds. Keeps
# NAME.serial.log, NAME.firmware.log (the firmware's debug port) and NAME.qemu.log in LOGS.
# Succeeds when the marker came, printing the time the boot took; otherwise prints what did
# not happen and fails.
boot_stick() {  # firmware, stick, logs, name, limit, marker, platform
  local firmware=$1 stick=$2 logs=$3 name=$4 limit=$5 marker=$6 platform=$7
  local serial=$logs/$name.serial.log fwlog=$logs/$name.firmware.log qlog=$logs/$name.qemu.log
  local label fw_args=()
  case $firmware in
    bios) label=SeaBIOS ;;
    uefi)
      label=OVMF
      # The firmware writes its variables (the boot options it found): a private copy.
      cp "$ovmf_vars" "$logs/$name.vars.fd"
      fw_args=(-drive "if=pflash,format=raw,readonly=on,file=$ovmf_code"
        -drive "if=pflash,format=raw,file=$logs/$name.vars.fd") ;;
    *) echo "unknown firmware $firmware" >&2; return 2 ;;
  esac
  rm -f "$serial" "$fwlog" "$qlog"
  local start
  start=$(date +%s%N)
  # No network, CD or disk of QEMU's defaults: the stick is the only thing to boot. A failed
  # boot resets at once (reboot-timeout=0), and -no-reboot turns that reset into an exit.
  timeout "$limit" qemu-system-x86_64 -accel tcg -nodefaults -m 256 -display none -no-reboot \
    -boot reboot-timeout=0 -monitor none -serial "file:$serial" \
    -chardev "file,id=debugport,path=$fwlog" -device isa-debugcon,iobase=0x402,chardev=debugport \
    "${fw_args[@]}" -device qemu-xhci,id=xhci \
    -drive "if=none,id=stick,format=raw,readonly=on,file=$stick" \
    -device usb-storage,bus=xhci.0,drive=stick,removable=on </dev/null >"$qlog" 2>&1 &
  local machine=$!
  # Follow both logs until the marker or a dead end shows, or the machine stops by itself.
  local follow seen
  exec {follow}< <(exec tail -q -n +1 -F -s 0.1 --pid="$machine" "$serial" "$fwlog" 2>/dev/null)
  local follower=$!
  seen=$(grep -a -m1 -o -E "$marker|$dead_end_pattern" <&"$follow" || true)
  exec {follow}<&-
  # The loader powers off after its marker; a dead end would wait for ever.
  case $seen in
    "$marker") ;;
    ?*) kill "$machine" 2>/dev/null || true ;;
  esac
  local status=0
  wait "$machine" || status=$?
  kill "$follower" 2>/dev/null || true
  local took
  took=$(( ($(date +%s%N) - start) / 1000000 ))
  took=$((took / 1000)).$(printf '%03d' $((took % 1000)))

  if plain_log "$serial" | grep -aq -- "$marker $platform\$"; then
    echo "booted under $label in $took s: $(plain_log "$serial" | grep -a -- "$marker" | head -1)" >&2
    return 0
  fi
  local log
  log=$(plain_log "$serial" "$fwlog")
  {
    echo "FAIL: $label did not boot $stick to its marker \"$marker $platform\" (logs: $logs/$name.*.log)"
    local other
    other=$(plain_log "$serial" | grep -a -o "VESSIK-BOOT-OK-[0-9a-f]* *[a-z0-9-]*" | head -1 || true)
    if plain_log "$serial" | grep -aq -- "$marker"; then
      echo "  the marker came from GRUB for another platform: $(plain_log "$serial" | grep -a -- "$marker" | head -1)"
    elif [ -n "$other" ]; then
      echo "  a loader from another run started: it printed \"$other\", not this run's marker"
    elif [ "$status" = 124 ]; then
      echo "  no marker on the serial line within $limit s"
    elif [ -n "$seen" ]; then
      echo "  no marker: the machine reached a dead end after $took s"
    elif grep -aq "qemu-system-x86_64:" "$qlog" && [ ! -s "$serial" ]; then
      echo "  QEMU did not run: $(head -3 "$qlog")"
    else
      echo "  the machine powered off or reset after $took s (exit status $status) without printing the marker"
    fi
    if echo "$log" | grep -aq "No bootable device"; then
      echo "  SeaBIOS found nothing to boot on the stick (\"No bootable device.\")"
    fi
    echo "$log" | grep -a "BdsDxe: failed to load" | sed 's/^/  OVMF: /' || true
    if echo "$log" | grep -aq -E "UEFI Interactive Shell|No bootable option"; then
      echo "  OVMF found no loader it could start and stopped at its boot menu (its built-in shell)"
    fi
    if echo "$log" | grep -aq -E "grub> |grub rescue> "; then
      echo "  GRUB started but stopped at its prompt: its configuration did not run"
    fi
    echo "  last lines of the serial line and the firmware's debug port:"
    echo "$log" | tail -15 | sed 's/^/    | /'
  } >&2
  return 1
}
