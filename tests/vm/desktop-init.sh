#!/bin/sh
# The desktop test machine after its initramfs: starts what a Linux desktop runs for sticks
# (systemd-udevd, the D-Bus system bus, udisks2 and the udiskie automounter, as root
# against the system bus), installs vessik from the data disk, runs the scenario and powers
# off. Everything the host looks for goes to the serial console; the stack's own logs go there
# too when the scenario ends, for a failure's reader.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export LANG=C.UTF-8
data=/mnt/data
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mountpoint -q /dev || mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs -o mode=0755 tmpfs /run
mount -t tmpfs tmpfs /tmp
mkdir -p /run/lock /run/dbus /run/logs
# The device nodes that load their module when opened (/dev/loop-control, /dev/mapper/control),
# made from depmod's list as systemd-tmpfiles makes them at boot.
sed -n 's/^[^#][^ ]* \([^ ]*\) \([cb]\)\([0-9]*\):\([0-9]*\)$/\1 \2 \3 \4/p' \
  "/lib/modules/$(uname -r)/modules.devname" | while read -r name type major minor; do
  [ -e "/dev/$name" ] && continue
  mkdir -p "$(dirname "/dev/$name")"
  mknod -m 0600 "/dev/$name" "$type" "$major" "$minor"
done
echo "VESSIK-VM: root mounted"

# vessik as installed: the CLI on PATH, the helper in libexec, and the shared libraries the
# Debian root lacks (those it has are the same release's).
cp "$data/vessik/vessik-cli" /usr/bin/vessik-cli
mkdir -p /usr/libexec/vessik
cp "$data/vessik/vessik-helper" /usr/libexec/vessik/vessik-helper
cp -rn "$data/vessik/lib/." / 2>/dev/null
ldconfig

/lib/systemd/systemd-udevd --daemon
udevadm trigger --type=subsystems --action=add
udevadm trigger --type=devices --action=add
udevadm settle --timeout=120
dbus-daemon --system --fork
/usr/libexec/udisks2/udisksd >/run/logs/udisksd.log 2>&1 &
i=0
until udisksctl status >/dev/null 2>&1 || [ $i -ge 600 ]; do sleep 0.1; i=$((i + 1)); done
udisksctl status >/dev/null 2>&1 || echo "VESSIK-VM: udisks did not come up"
udiskie --automount --no-notify --no-tray --no-file-manager --no-password-cache \
  >/run/logs/udiskie.log 2>&1 &
echo "VESSIK-VM: desktop ready"
sh "$data/scenario.sh"
echo "VESSIK-VM: scenario ends"
for log in /run/logs/*.log; do sed "s|^|VESSIK-LOG ${log##*/}: |" "$log"; done
sync
echo o >/proc/sysrq-trigger
sleep 60
