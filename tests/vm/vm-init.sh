#!/bin/sh
# First process of the test machine: mounts the kernel's file systems, loads the modules,
# waits for the disks, runs the scenario from the data disk and powers off. Everything it has
# to report goes to the serial console between markers the host looks for.
export PATH=/usr/bin:/usr/sbin:/bin:/sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
while read -r module; do insmod "/lib/modules/$module" 2>/dev/null; done </lib/modules/order
echo "VESSIK-VM: modules loaded"

# The data disk (virtio) carries the scenario and the images; the sticks come over USB.
wait_for() {  # a path that appears once the kernel has found the device
  i=0
  while [ ! -e "$1" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
  [ -e "$1" ]
}
wait_for /dev/vda || echo "VESSIK-VM: no data disk"
mount -t ext4 -o ro,noload /dev/vda /data || echo "VESSIK-VM: data disk not mounted"
# USB sticks come up a while after their modules: wait until as many as the scenario uses.
want=$(cat /data/sticks 2>/dev/null || echo 0)
i=0
while [ "$(ls -d /sys/block/sd* 2>/dev/null | wc -l)" -lt "$want" ] && [ $i -lt 600 ]; do
  sleep 0.1
  i=$((i + 1))
done
for d in /sys/block/sd*; do wait_for "/dev/${d##*/}"; done
echo "VESSIK-VM: scenario begins"
sh /data/scenario.sh
echo "VESSIK-VM: scenario ends"
sync
poweroff -f
