#!/usr/bin/env bash
# Builds the desktop test machine: Debian's kernel, a Debian root file system with what a Linux
# desktop does to a stick (systemd-udevd, the D-Bus system bus, udisks2, the udiskie automounter)
# and the tools for disks in use (mdadm, dmsetup), and a small initramfs that loads the virtio
# and ext4 modules, mounts that root and the data disk, and hands over to the data disk's init.
# The root is made once with debootstrap from apt's configured mirror and kept in the machines'
# cache (tests/vm/kernel-lib.sh), named by what went into it, for every build tree and run; the
# machine opens it as a snapshot, so it stays as made. PACKAGES (comma-separated) are added to
# the root: what an installed package of ours depends on, so that apt installs it in the machine
# without a mirror. Usage: build-desktop-root.sh [PACKAGES]
# Prints the folder holding vmlinuz, initrd.img and root.ext4. Exits 77 (with the reason) when
# the kernel, debootstrap, root or the mirror cannot be had.
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")
. "$here/kernel-lib.sh"

[ "$(id -u)" = 0 ] || { echo "SKIP: building the desktop root needs root (debootstrap)" >&2; exit 77; }
command -v debootstrap >/dev/null ||
  { echo "SKIP: debootstrap is not installed" >&2; exit 77; }
fetch_kernel

# The desktop stack, the tools vessik runs, and the tools of the in-use scenarios.
packages=udev,dbus,udisks2,udiskie,dosfstools,fdisk,wimtools,mdadm,dmsetup,kmod
# Added by apt in the new root, which resolves their dependencies as a user's apt does
# (debootstrap does not choose among alternatives such as polkitd's logind).
extra=polkitd,pkexec${1:+,$1}
suite=bookworm
mirror=$(apt_mirror)
[ -n "$mirror" ] ||
  { echo "SKIP: apt's configuration names no Debian mirror to make the root from" >&2; exit 77; }
# Module folders the machine needs: USB, SCSI disks, virtio, loop, md, device-mapper, file
# systems and what they use. The whole tree would double the root for nothing.
module_dirs="kernel/block kernel/drivers/usb kernel/drivers/scsi kernel/drivers/block kernel/drivers/md
  kernel/drivers/virtio kernel/drivers/cdrom kernel/fs kernel/lib kernel/crypto kernel/arch"
key=$(echo "$packages $extra $suite $kver $module_dirs" |
  content_key "$0" "$here/kernel-lib.sh" "$here/desktop-initramfs-init.sh" /bin/busybox)
dir=$vm_cache/desktop-$key
# One debootstrap at a time: they share the downloaded packages.
vm_lock desktop
if [ -f "$dir/root.ext4" ] && [ -f "$dir/initrd.img" ]; then
  echo "$dir"
  exit 0
fi
rm -rf "$dir"
mkdir -p "$dir" "$vm_cache/debs"
tree=$dir/root

started=$(date +%s)
# The downloaded packages stay in the cache, so a change of this script downloads nothing again.
if ! debootstrap --variant=minbase --include="$packages" --cache-dir="$vm_cache/debs" \
  "$suite" "$tree" "$mirror" >"$dir/debootstrap.log" 2>&1; then
  # No mirror is a reason to skip; a root that cannot be made from what was downloaded is not.
  status=1
  grep -q -i -e "download" -e "release file" -e "resolve" "$dir/debootstrap.log" && status=77
  [ $status = 77 ] && echo -n "SKIP: " >&2
  echo "debootstrap of $suite from $mirror failed (log: $dir/debootstrap.log):" >&2
  tail -3 "$dir/debootstrap.log" >&2
  exit $status
fi

cp /etc/resolv.conf "$tree/etc/resolv.conf" 2>/dev/null || true
printf '#!/bin/sh\nexit 101\n' >"$tree/usr/sbin/policy-rc.d"
chmod +x "$tree/usr/sbin/policy-rc.d"
# In a mount namespace of its own, so that its mounts end with it; its copies of the machine's
# mounts follow the machine's unmounts (slaves), so that no stick of a test beside it stays busy.
if ! unshare --mount --propagation slave sh -eu -c '
  mount -t proc proc "$1/proc"
  export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 PATH=/usr/sbin:/usr/bin:/sbin:/bin
  chroot "$1" apt-get update -qq
  chroot "$1" apt-get install -y -qq --no-install-recommends $(echo "$2" | tr , " ")
  chroot "$1" apt-get clean' sh "$tree" "$extra" >"$dir/apt.log" 2>&1; then
  echo "adding $extra to the root failed (log: $dir/apt.log):" >&2
  tail -3 "$dir/apt.log" >&2
  exit 1
fi
rm -f "$tree/usr/sbin/policy-rc.d"

mkdir -p "$tree/lib/modules/$kver"
for sub in $module_dirs; do
  mkdir -p "$tree/lib/modules/$kver/$(dirname "$sub")"
  cp -a "$kroot/lib/modules/$kver/$sub" "$tree/lib/modules/$kver/$sub"
done
cp "$kroot/lib/modules/$kver"/modules.{order,builtin,builtin.modinfo} "$tree/lib/modules/$kver/"
chroot "$tree" depmod "$kver"
echo vessik-desktop >"$tree/etc/hostname"
mkdir -p "$tree/mnt/data" "$tree/media"
# What a test machine never reads.
rm -rf "$tree"/usr/share/{doc,man,info,locale} "$tree"/var/cache/apt/* "$tree"/var/lib/apt/lists/*

# The root image, made from the folder without mounting anything; free room for the logs.
bytes=$(du -sb --apparent-size "$tree" | cut -f1)
truncate -s $((bytes + bytes / 5 + 256 * 1024 * 1024)) "$dir/root.ext4.tmp"
mkfs.ext4 -q -F -O ^has_journal -L vessik-root -d "$tree" "$dir/root.ext4.tmp"

# The initramfs: busybox and the modules that reach the two virtio disks.
init=$dir/initramfs
mkdir -p "$init"/{bin,dev,proc,sys,newroot,lib/modules}
cp /bin/busybox "$init/bin/busybox"
for applet in sh mount umount insmod sleep switch_root mkdir echo cat; do
  ln -sf busybox "$init/bin/$applet"
done
copy_modules_in_order "$init/lib/modules" virtio_pci virtio_blk ext4 crc32c_generic
cp "$here/desktop-initramfs-init.sh" "$init/init"
chmod +x "$init/init"
(cd "$init" && find . | cpio -o -H newc --quiet | gzip -1) >"$dir/initrd.img"
cp "$kroot/boot/vmlinuz-$kver" "$dir/vmlinuz"
mv "$dir/root.ext4.tmp" "$dir/root.ext4"
rm -rf "$tree" "$init"
echo "desktop root made in $(( $(date +%s) - started )) s: kernel $kver, root $(du -h --apparent-size "$dir/root.ext4" | cut -f1) ($(du -h "$dir/root.ext4" | cut -f1) used)" >&2
echo "$dir"
