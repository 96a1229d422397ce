#!/usr/bin/env bash
# Builds what the test virtual machine boots: Debian's own kernel (fetched as a package into a
# cache, never installed on this host) and an initramfs of our making with busybox, the kernel
# modules for the USB stick and the file systems, vessik-cli and the tools it runs, each with
# its shared libraries, and the privileged helper that runs its jobs (found beside VESSIK_CLI, put
# where an installation has it). Usage: build-root.sh VESSIK_CLI OUT_DIR
# Leaves OUT_DIR/vmlinuz and OUT_DIR/initrd.img (links into the machines' cache, where the
# initramfs is kept by a hash of everything that goes into it: the same programs, tools and
# scripts are packed once); exits 77 when the kernel cannot be had.
set -euo pipefail
cli=$(readlink -f "$1")
out=$(readlink -f "$2")
here=$(dirname "$(readlink -f "$0")")
. "$here/kernel-lib.sh"
fetch_kernel

helper=$(dirname "$cli")/vessik-helper
# util-linux mount: the busybox one knows no "-t udf,iso9660" list with "-o loop".
tools=(/usr/bin/lsblk /usr/bin/mount /usr/bin/umount /usr/sbin/sfdisk /usr/sbin/wipefs
  /usr/bin/partx /usr/sbin/mkfs.fat /usr/sbin/losetup /usr/bin/wimlib-imagex /usr/bin/sync)
modules=(xhci_pci usb_storage sd_mod loop vfat nls_cp437 nls_iso8859_1 nls_utf8 nls_ascii udf
  isofs virtio_pci virtio_blk ext4 crc32c_generic)
libraries() {  # the shared libraries of the programs named
  local prog
  for prog in "$@"; do ldd "$prog" 2>/dev/null | grep -o '/[^ ]*' || true; done | sort -u
}
libs=()
while read -r lib; do libs+=("$lib"); done < <(libraries "$cli" "$helper" "${tools[@]}")
key=$(echo "$kver ${modules[*]}" |
  content_key "$0" "$here/kernel-lib.sh" "$here/vm-init.sh" /bin/busybox "$cli" "$helper" \
    "${tools[@]}" "${libs[@]}")
initrd=$vm_cache/initramfs-$key.img
vm_lock "initramfs-$key"
if [ ! -f "$initrd" ]; then
  root=$(mktemp -d "$vm_cache/initramfs-$key.XXXXXX")
  mkdir -p "$root"/{bin,sbin,dev,proc,sys,tmp,run,mnt,etc,data,lib/modules}

  # busybox for the shell and the small tools; util-linux and dosfstools for what vessik runs.
  cp /bin/busybox "$root/bin/busybox"
  for applet in sh mount umount poweroff sync cat ls mkdir sleep echo grep sed head tail cmp \
    dd insmod modprobe dmesg stat md5sum wc tr true false test find cp rm basename; do
    ln -sf busybox "$root/bin/$applet"
  done

  copy_with_libs() {  # a program, copied with its shared libraries to the same paths
    local prog=$1 dest=${2:-$1}
    mkdir -p "$root$(dirname "$dest")"
    cp -L "$prog" "$root$dest"
    ldd "$prog" 2>/dev/null | grep -o '/[^ ]*' | while read -r lib; do
      mkdir -p "$root$(dirname "$lib")"
      cp -Ln "$lib" "$root$lib" 2>/dev/null || true
    done
  }
  copy_with_libs "$cli" /usr/bin/vessik-cli
  copy_with_libs "$helper" /usr/libexec/vessik/vessik-helper
  for tool in "${tools[@]}"; do
    copy_with_libs "$tool"
  done
  # util-linux programs would replace the busybox links of the same names first on PATH.
  rm -f "$root/bin/mount" "$root/bin/umount" "$root/bin/sync"

  # Kernel modules with their dependencies, in load order.
  copy_modules_in_order "$root/lib/modules" "${modules[@]}"

  cp "$here/vm-init.sh" "$root/init"
  chmod +x "$root/init"
  (cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$root.img"
  mv "$root.img" "$initrd"
  rm -rf "$root"
  echo "kernel $kver, initramfs $(du -h "$initrd" | cut -f1) made" >&2
fi
vm_unlock
link_into "$kroot/boot/vmlinuz-$kver" "$out" vmlinuz
link_into "$initrd" "$out" initrd.img
