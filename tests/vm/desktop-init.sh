#!/bin/sh
# The desktop test machine after its initramfs: starts what a Linux desktop runs for sticks
# (systemd-udevd, the D-Bus system bus, polkitd, udisks2 and the udiskie automounter, as root
# against the system bus), installs vessik's package from the data disk, runs the scenario and
# powers off. Everything the host looks for goes to the serial console; the stack's own logs go there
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

# vessik as a user installs it: the package, through apt (its dependencies are in the root
# already, and the machine has no network: nothing is downloaded). The test user may run our polkit actions without a password,
# so no authentication agent is needed.
mkdir -p /tmp/deb
cp "$data"/vessik/vessik_*.deb /tmp/deb/
apt-get install -y -q /tmp/deb/vessik_*.deb >/run/logs/apt.log 2>&1 &&
  echo "VESSIK-VM: package installed" || echo "VESSIK-VM: package not installed"
useradd --create-home --user-group tester
mkdir -p /etc/polkit-1/rules.d
cat >/etc/polkit-1/rules.d/50-vessik-test.rules <<'RULES'
polkit.addRule(function(action, subject) {
    if (action.id.indexOf("app.vessik.Vessik.") == 0 && subject.user == "tester")
        return polkit.Result.YES;
});
RULES

/lib/systemd/systemd-udevd --daemon
udevadm trigger --type=subsystems --action=add
udevadm trigger --type=devices --action=add
udevadm settle --timeout=120
dbus-daemon --system --fork
/usr/lib/polkit-1/polkitd --no-debug >/run/logs/polkitd.log 2>&1 &
i=0
until dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 2>/dev/null |
  grep -q 'boolean true' || [ $i -ge 600 ]; do sleep 0.1; i=$((i + 1)); done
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
