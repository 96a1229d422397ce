#!/bin/sh
# First process of the desktop test machine, in its initramfs: loads what reaches the virtio
# disks, mounts the Debian root (vda, a snapshot the host throws away) and the data disk (vdb)
# inside it, and hands over to the data disk's init in that root.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
while read -r module; do insmod "/lib/modules/$module" 2>/dev/null; done </lib/modules/order
i=0
while { [ ! -e /dev/vda ] || [ ! -e /dev/vdb ]; } && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
mount -t ext4 /dev/vda /newroot || echo "VESSIK-VM: root not mounted"
mount -t ext4 -o ro,noload /dev/vdb /newroot/mnt/data || echo "VESSIK-VM: data disk not mounted"
mount --move /dev /newroot/dev
umount /sys /proc
exec switch_root /newroot /bin/sh /mnt/data/desktop-init.sh
