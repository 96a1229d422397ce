#!/usr/bin/env bash
# The Debian package as a new user installs it: in a fresh Debian 12 root (debootstrap, made
# once from apt's configured mirror and kept as a tar file in the machines' cache,
# tests/vm/kernel-lib.sh, named by what went into it), `apt-get install ./vessik_*.deb` pulls in
# every dependency (the packages apt downloads are kept there too); then the
# installed vessik-cli says its version and lists the disks, and no installed program lacks a
# library. Everything runs in a mount namespace of its own, so its mounts end with it.
# The package is the test build's own programs, packed as `make deb` packs them. Usage: deb_install_test.sh SOURCE_DIR BUILD_DIR.
# Exits 77 (with the reason) without root, debootstrap or the mirror.
set -euo pipefail
src=$(readlink -f "$1")
build=$(readlink -f "$2")
here=$(dirname "$(readlink -f "$0")")
. "$here/kernel-lib.sh"

[ "$(id -u)" = 0 ] || { echo "SKIP: a Debian root is made and entered as root" >&2; exit 77; }
for tool in debootstrap unshare chroot cpack; do
  command -v $tool >/dev/null || { echo "SKIP: $tool is not installed" >&2; exit 77; }
done
mirror=$(apt_mirror)
[ -n "$mirror" ] || { echo "SKIP: apt's configuration names no Debian mirror" >&2; exit 77; }

suite=bookworm
cache=$vm_cache
# One run at a time makes the root and uses apt's downloads (two apt processes would meet on
# their lock); every build tree and clone shares them.
vm_lock deb-install
mkdir -p "$cache/fresh-root-debs" "$cache/deb-install-archives/partial" "$cache/deb-install-lists/partial"
# Named by how it is made, so that a change to the checks below makes no new root.
make_root="debootstrap --variant=minbase $suite"
key=$(echo "$make_root" | sha256sum | cut -c1-16)
base=$cache/fresh-root-$key.tar
if [ ! -f "$base" ]; then
  tmp=$cache/fresh-root.tmp
  rm -rf "$tmp"
  if ! debootstrap --variant=minbase --cache-dir="$cache/fresh-root-debs" "$suite" "$tmp" "$mirror" \
    >"$cache/fresh-root.log" 2>&1; then
    grep -q -i -e "download" -e "release file" -e "resolve" "$cache/fresh-root.log" &&
      { echo "SKIP: debootstrap of $suite from $mirror failed: $(tail -1 "$cache/fresh-root.log")" >&2; exit 77; }
    echo "debootstrap failed (log: $cache/fresh-root.log)" >&2
    exit 1
  fi
  rm -rf "$tmp"/var/cache/apt/archives/*.deb
  tar -C "$tmp" -cf "$base.tmp" .
  mv "$base.tmp" "$base"
  rm -rf "$tmp"
fi

work=$build/vm/deb-install
rm -rf "$work"
mkdir -p "$work/root"
tar -C "$work/root" -xf "$base"
deb=$("$src/tests/package/deb-of-tree" "$build")
cp "$deb" "$work/root/tmp/"
cp /etc/resolv.conf "$work/root/etc/resolv.conf" 2>/dev/null || true
# Services are not started in a root that is not running.
printf '#!/bin/sh\nexit 101\n' >"$work/root/usr/sbin/policy-rc.d"
chmod +x "$work/root/usr/sbin/policy-rc.d"

# In the namespace: the kernel's file systems and apt's downloads, kept between runs. Its copies
# of the machine's mounts are slaves: a stick that a test running beside this one unmounts is
# unmounted here too, instead of being held, its disk busy, for as long as apt works.
status=0
unshare --mount --propagation slave sh -eu -c '
  root=$1 cache=$2 deb=$3
  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  mount --rbind /dev "$root/dev"
  mount --bind "$cache/deb-install-archives" "$root/var/cache/apt/archives"
  mount --bind "$cache/deb-install-lists" "$root/var/lib/apt/lists"
  export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 PATH=/usr/sbin:/usr/bin:/sbin:/bin
  chroot "$root" apt-get update -qq
  chroot "$root" apt-get install -y -qq --no-install-recommends "/tmp/$(basename "$deb")"
  echo "== dpkg --audit"
  chroot "$root" dpkg --audit
  echo "== installed"
  chroot "$root" dpkg-query -W -f="\${Package} \${Status}\n" vessik pkexec exfatprogs fdisk dosfstools
  echo "== libraries"
  for program in /usr/bin/vessik-cli /usr/libexec/vessik/vessik-helper /usr/libexec/vessik/vessik; do
    chroot "$root" ldd "$program" | grep "not found" || true
  done
  echo "== version"
  chroot "$root" vessik-cli --version
  echo "== list"
  chroot "$root" vessik-cli list
  echo "== end"
' sh "$work/root" "$cache" "$deb" >"$work/install.log" 2>&1 || status=$?

log=$work/install.log
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
[ $status = 0 ] || fail "installing or running failed ($status); the log's end:"$'\n'"$(tail -15 "$log")"
if grep -q -i -e "Temporary failure resolving" -e "Could not resolve" -e "Failed to fetch" "$log"; then
  echo "SKIP: the mirror $mirror cannot be reached: $(grep -m1 -i -e resolv -e fetch "$log")" >&2
  exit 77
fi
section() { sed -n "/^== $1\$/,/^== /p" "$log" | sed '1d;$d'; }
[ -z "$(section "dpkg --audit")" ] || fail "dpkg reports half-installed packages: $(section "dpkg --audit")"
for package in vessik pkexec exfatprogs fdisk dosfstools; do
  section installed | grep -qx "$package install ok installed" || fail "$package is not installed"
done
[ -z "$(section libraries)" ] || fail "libraries not found: $(section libraries)"
version=$(dpkg-deb -f "$deb" Version)
section version | grep -qx "${version%-*}" || fail "vessik-cli --version says $(section version), not ${version%-*}"
[ $failed = 0 ] && echo "installed with every dependency; vessik-cli ${version%-*} runs" >&2
exit $failed
