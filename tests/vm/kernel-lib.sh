# shellcheck shell=bash
# Debian's own kernel for the test machines (sourced): the version linux-image-amd64 stands for,
# fetched as a package once and unpacked, never installed on this host.
#
# What the machines boot is kept in one cache that every build tree, run and test shares
# (VESSIK_VM_CACHE, default ~/.cache/vessik/vm): each entry is named by the package or by a hash
# of everything that went into it, so an entry is never stale and a change makes a new one. An
# entry is made under a lock, in a folder of its own that is renamed into place when whole, so
# machines booting at the same time never see one half made. Entries are never deleted by the
# tests (another run may be booting one); remove the folder to reclaim the space.
vm_cache=${VESSIK_VM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vessik/vm}

# Holds the lock named $1 in the cache on file descriptor 8 until vm_unlock.
vm_lock() {
  mkdir -p "$vm_cache"
  exec 8>"$vm_cache/$1.lock"
  flock 8
}
vm_unlock() {
  flock -u 8
  exec 8>&-
}

# The SHA-256 of the named files' contents and names, and of any further text on standard input,
# cut to 16 digits: the name of a cache entry made from them.
content_key() {  # files...
  { cat; sha256sum "$@"; } | sha256sum | cut -c1-16
}

# Leaves the unpacked package in the cache and sets kroot (its folder) and kver (its module
# version). The kernel fetched last is kept on (asking apt which one is current takes half a
# minute on a busy machine); VESSIK_VM_KERNEL=current asks apt and fetches a newer one. Exits 77
# when the package cannot be had.
fetch_kernel() {
  local pkg dir
  vm_lock kernel
  dir=$(ls -d -t "$vm_cache"/kernel-*/ 2>/dev/null | head -1 || true)
  dir=${dir%/}
  if [ -z "$dir" ] || [ "${VESSIK_VM_KERNEL:-}" = current ]; then
    pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-/ {print $2; exit}')
    [ -n "$pkg" ] || { echo "SKIP: no linux-image-amd64 package known to apt" >&2; exit 77; }
    dir=$vm_cache/kernel-$pkg-$(apt-cache policy "$pkg" 2>/dev/null | awk '/Candidate:/ {print $2; exit}')
  fi
  if [ ! -d "$dir" ]; then
    rm -rf "$dir.tmp"
    mkdir -p "$dir.tmp/deb"
    (cd "$dir.tmp/deb" && apt-get download "$pkg" >/dev/null 2>&1) ||
      { rm -rf "$dir.tmp"; echo "SKIP: cannot download $pkg" >&2; exit 77; }
    dpkg-deb -x "$dir.tmp"/deb/*.deb "$dir.tmp/kernel"
    rm -rf "$dir.tmp/deb"
    mv -T "$dir.tmp" "$dir"
  fi
  vm_unlock
  kroot=$dir/kernel
  kver=$(ls "$kroot/lib/modules" | head -1)
}

# Points OUT/NAME at a cache entry's file, replacing what was there in one rename.
link_into() {  # cache file, out dir, name
  mkdir -p "$2"
  ln -sfn "$1" "$2/.$3.$$"
  mv -T "$2/.$3.$$" "$2/$3"
}
# Copies the named modules with everything they depend on from the kernel in $kroot into DEST,
# and writes DEST/order: their file names in load order. A name the kernel has no module for is
# built in and left out.
copy_modules_in_order() {  # dest, module names...
  python3 - "$kroot/lib/modules/$kver" "$@" <<'PY'
# No depmod here: each module names what it needs in the "depends=" entry of its .modinfo.
import os, re, shutil, sys
moddir, dest, wanted = sys.argv[1], sys.argv[2], sys.argv[3:]
def key(name):
    return name.split(".ko")[0].replace("-", "_")
paths = {}
for base, _, files in os.walk(moddir):
    for f in files:
        if ".ko" in f:
            paths[key(f)] = os.path.join(base, f)
order, seen = [], set()
def add(name):
    if name in seen or name not in paths:  # absent: built into the kernel
        return
    seen.add(name)
    found = re.search(rb"\0depends=([^\0]*)\0", open(paths[name], "rb").read())
    for dep in (found.group(1).decode().split(",") if found and found.group(1) else []):
        add(key(dep))
    order.append(paths[name])
for name in wanted:
    add(name)
with open(os.path.join(dest, "order"), "w") as f:
    for path in order:
        shutil.copy(path, dest)
        f.write(os.path.basename(path) + "\n")
PY
}

# The Debian archive that apt on this machine is configured with (not its security or updates
# archive): from the lists apt has fetched, else from its source files, one-line or deb822.
# Prints nothing when there is none.
apt_mirror() {
  local uri
  uri=$(apt-get indextargets --format '$(REPO_URI)' 'Origin: Debian' 'Label: Debian' 2>/dev/null |
    grep -v -e security -e updates | head -1)
  if [ -z "$uri" ]; then
    uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; break } }' |
      grep -v -e security -e updates | head -1)
  fi
  if [ -z "$uri" ]; then
    uri=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
      awk 'tolower($1) == "uris:" { for (i = 2; i <= NF; i++) print $i }' |
      grep -v -e security -e updates | head -1)
  fi
  [ -z "$uri" ] || echo "${uri%/}/"
}
