# shellcheck shell=bash
# Debian's own kernel for the test machines (sourced): the version linux-image-amd64 stands for,
# fetched as a package into a cache once and unpacked there, never installed on this host.

# Leaves the unpacked package in OUT/cache/kernel and sets kroot (that folder) and kver (its
# module version). Exits 77 when the package cannot be had.
fetch_kernel() {  # out dir
  local out=$1 pkg
  mkdir -p "$out/cache"
  if ! ls "$out"/cache/linux-image-*.deb >/dev/null 2>&1; then
    pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-/ {print $2; exit}')
    [ -n "$pkg" ] || { echo "no linux-image-amd64 package known to apt" >&2; exit 77; }
    (cd "$out/cache" && apt-get download "$pkg" >/dev/null 2>&1) ||
      { echo "cannot download $pkg" >&2; exit 77; }
  fi
  if [ ! -d "$out/cache/kernel" ]; then
    rm -rf "$out/cache/kernel.tmp"
    dpkg-deb -x "$(ls "$out"/cache/linux-image-*.deb | head -1)" "$out/cache/kernel.tmp"
    mv "$out/cache/kernel.tmp" "$out/cache/kernel"
  fi
  kroot=$out/cache/kernel
  kver=$(ls "$kroot/lib/modules" | head -1)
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
