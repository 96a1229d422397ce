# What a person does in the desktop test machine (run by desktop-init.sh, in dash). Asks the
# host for sticks on the console ("VESSIK-PLUG ID", "VESSIK-UNPLUG ID") and reports what it sees
# in lines starting "VESSIK-" for the host to read.
. /mnt/data/scenario.conf
data=/mnt/data

# Waits (at most two minutes) until COUNT USB disks are present with their device nodes.
wait_disks() {  # count
  i=0
  while [ "$(ls -d /sys/block/sd* 2>/dev/null | wc -l)" -lt "$1" ] && [ $i -lt 1200 ]; do
    sleep 0.1
    i=$((i + 1))
  done
  udevadm settle --timeout=60
  for d in /sys/block/sd*; do [ -e "/dev/${d##*/}" ] || return 1; done
}

wait_gone() {  # disk name
  i=0
  while [ -e "/sys/block/$1" ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i + 1)); done
  udevadm settle --timeout=60
  [ ! -e "/sys/block/$1" ]
}

# Where udisks says the partition is mounted, or nothing.
mount_point() {  # partition
  udisksctl info -b "$1" 2>/dev/null | sed -n 's/^ *MountPoints: *\(\/.*\)$/\1/p' | head -1
}

# Waits (at most LIMIT seconds) until udisks reports the partition mounted; prints where.
wait_mounted() {  # partition, limit
  i=0
  while [ -z "$(mount_point "$1")" ] && [ $i -lt $(($2 * 10)) ]; do sleep 0.1; i=$((i + 1)); done
  mount_point "$1"
}

# What a job of ours may leave: loop devices, mounts of them, mounts in our temporary folders.
leftovers() {
  losetup -l -n -O NAME,BACK-FILE | sed 's/^/loop device /'
  findmnt -rn -o SOURCE,TARGET | awk '$1 ~ /^\/dev\/loop/ || $2 ~ /^\/tmp\/vessik-/ { print "mount " $1 " on " $2 }'
}

# Removes those, so that the next round starts as the first did.
clear_leftovers() {
  findmnt -rn -o SOURCE,TARGET | awk '$1 ~ /^\/dev\/loop/ || $2 ~ /^\/tmp\/vessik-/ { print $2 }' |
    while read -r target; do umount -l "$target"; done
  losetup -l -n -O NAME | while read -r loop; do losetup -d "$loop"; done
}

# Unmounts whatever the desktop or anyone mounted from the disk, as "Eject" would.
eject() {  # disk name
  for part in /dev/"$1"?*; do
    [ -b "$part" ] || continue
    while [ -n "$(findmnt -rn -o TARGET -S "$part" | head -1)" ]; do
      udisksctl unmount -b "$part" --no-user-interaction >/dev/null 2>&1 ||
        umount "$(findmnt -rn -o TARGET -S "$part" | head -1)" || break
    done
  done
  sync
}

# A command as the test user, in a clean environment: vessik-cli then runs its jobs through the
# installed pkexec and helper, which polkit lets this user run without a password.
as_tester() {
  setpriv --reuid=tester --regid=tester --init-groups \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/home/tester LANG=C.UTF-8 "$@"
}

# One stick, from plugging in to pulling out; with --eject, vessik-cli powers it down itself.
# Mode restore gives the stick back as one empty volume (vessik-cli restore) instead. The jobs
# run as the test user.
round() {  # stick id, mode, image, [--eject]
  logged=$(wc -l </run/logs/udiskie.log)
  echo "VESSIK-PLUG $1"
  wait_disks 1 || echo "VESSIK-ROUND $1 no disk"
  disk=$(ls /sys/block | grep '^sd' | head -1)
  echo "VESSIK-ROUND $1 disk=/dev/$disk"
  echo "VESSIK-ROUND $1 automounted=$(wait_mounted "/dev/${disk}1" 120)"
  # The list names the stick by maker and model, and says where the desktop mounted it.
  echo "VESSIK-ROUND $1 listed=$(vessik-cli list | grep -F "/dev/$disk " | grep -c ' /media/root/')"
  # udiskie logs its mount once udisks answers it, which may come after udisks shows the mount:
  # the job's own log starts after that line.
  i=0
  until tail -n +$((logged + 1)) /run/logs/udiskie.log | grep -q "/${disk}1 on " || [ $i -ge 300 ]; do
    sleep 0.1
    i=$((i + 1))
  done
  seen=$(wc -l </run/logs/udiskie.log)
  # A job that hangs ends here with status 124, and the rounds after it still run.
  if [ "$2" = restore ]; then
    as_tester timeout 300 vessik-cli restore "/dev/$disk" --yes --label RESTORED >/tmp/out 2>&1
  else
    as_tester timeout 300 vessik-cli write "$3" "/dev/$disk" --mode "$2" --yes ${4:-} >/tmp/out 2>&1
  fi
  rc=$?
  sed "s/^/VESSIK-OUT $1: /" /tmp/out
  echo "VESSIK-ROUND $1 rc=$rc"
  if [ "${4:-}" = --eject ]; then
    # The kernel forgets a deleted SCSI disk before the write to its switch returns.
    [ -e "/sys/block/$disk" ] && powered=no || powered=yes
    echo "VESSIK-ROUND $1 powered-down=$powered"
  fi
  # Let the desktop react to the finished stick before looking: a desktop mounts the new volume
  # once the job lets go of the disk, after what it saw of the job's loop device.
  udevadm settle --timeout=60
  if [ "$2" != raw ] && [ $rc = 0 ]; then
    echo "VESSIK-ROUND $1 remounted=$(wait_mounted "/dev/${disk}1" 30)"
  fi
  udisksctl dump >/dev/null 2>&1
  # What the automounter did since the job began.
  tail -n +$((seen + 1)) /run/logs/udiskie.log | grep -v '^\s*$' | sed "s/^/VESSIK-DESKTOP $1: /"
  leftovers | sed "s/^/VESSIK-LEFT $1: /"
  clear_leftovers
  eject "$disk"
  echo "VESSIK-UNPLUG $1"
  wait_gone "$disk" && echo "VESSIK-GONE $1"
}

for stick in $rounds; do
  case $stick in
    "$eject_round") round "$stick" raw "$data/raw.img" --eject ;;
    raw*) round "$stick" raw "$data/raw.img" ;;
    win*) round "$stick" windows "$data/Win11_Test.iso" ;;
    rst*) round "$stick" restore "" ;;
  esac
done

# Disks in use. The sticks, found by their sizes in MiB.
ids=""
for entry in $inventory; do ids="$ids ${entry%%=*}"; done
echo "VESSIK-PLUG$ids"
wait_disks "$(echo $ids | wc -w)" || echo "VESSIK-INUSE not all sticks came"
found=""
for d in /sys/block/sd*; do
  mib=$(($(cat "$d/size") / 2048))
  for entry in $inventory; do
    [ "${entry#*=}" = "$mib" ] && found="$found ${entry%%=*}=/dev/${d##*/}"
  done
done
echo "VESSIK-INVENTORY$found"
dev() { echo "$found" | tr ' ' '\n' | sed -n "s/^$1=//p"; }
ns_part=$(dev inv-ns)1
[ -n "$(wait_mounted "$ns_part" 120)" ] || echo "VESSIK-INUSE the desktop did not mount $ns_part"
echo "VESSIK-LIST-FREE-BEGIN"
vessik-cli list --json
echo "VESSIK-LIST-FREE-END"

modprobe -a md_mod linear dm_mod
mdadm --build /dev/md0 --level=linear --raid-devices=2 --run "$(dev inv-md1)" "$(dev inv-md2)" \
  </dev/null 2>&1 | sed 's/^/VESSIK-INUSE mdadm: /'
dmsetup create --noudevsync vessik-test \
  --table "0 $(blockdev --getsz "$(dev inv-dm)") linear $(dev inv-dm) 0" 2>&1 |
  sed 's/^/VESSIK-INUSE dmsetup: /'
# The volume leaves this namespace and stays mounted in another one, as a sandboxed program's
# namespace keeps it.
eject "$(basename "$(dev inv-ns)")"
mkdir -p /mnt/elsewhere
rm -f /run/ns.pid
unshare -m --propagation private sh -c \
  "mount -o ro $ns_part /mnt/elsewhere && echo \$\$ >/run/ns.pid && exec sleep 100000" &
i=0
while [ ! -s /run/ns.pid ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
ns_pid=$(cat /run/ns.pid 2>/dev/null)
udevadm settle --timeout=60
md_ok=$(ls /sys/block/"$(basename "$(dev inv-md1)")"/holders /sys/block/"$(basename "$(dev inv-md2)")"/holders | grep -c md)
dm_ok=$(ls /sys/block/"$(basename "$(dev inv-dm)")"/holders | grep -c dm-)
ns_here=$(findmnt -rn -S "$ns_part" | wc -l)
ns_there=$(grep -c "/mnt/elsewhere" "/proc/${ns_pid:-0}/mountinfo" 2>/dev/null)
if [ "$md_ok" = 2 ] && [ "$dm_ok" = 1 ] && [ "$ns_here" = 0 ] && [ "${ns_there:-0}" -ge 1 ]; then
  echo "VESSIK-INUSE ready"
else
  echo "VESSIK-INUSE md holders $md_ok of 2, dm holders $dm_ok of 1, mounts here $ns_here, in the other namespace ${ns_there:-none}"
fi
echo "VESSIK-LIST-INUSE-BEGIN"
vessik-cli list --json
echo "VESSIK-LIST-INUSE-END"
[ -n "$ns_pid" ] && kill "$ns_pid"
mdadm --stop /dev/md0 >/dev/null 2>&1
dmsetup remove vessik-test
