// The kernel's own table of mounts (/proc/self/mountinfo), read into records: which file
// system is mounted where, on which device, above which other mount.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace vessik::backend::linux_os {

struct Mount {
    int id = 0;
    int parent = 0;
    dev_t device = 0;    // the file system's device number
    std::string point;   // where it is mounted, as this process sees it
    std::string source;  // what was mounted, such as /dev/sdb1: free text, never to be trusted
    std::string type;    // the file system's type, such as vfat or fuse.sshfs
    int shared = 0;      // its peer group ("shared:N"), 0 when it shares with none
    int master = 0;      // the peer group it receives mounts and unmounts from ("master:N"), or 0
};

// The kernel writes blank, tab, newline and backslash in a path as \ooo; this undoes it.
std::string unescape_octal(std::string_view field);

// Every well-formed line of mountinfo text, in the table's order.
std::vector<Mount> parse_mount_table(std::string_view mountinfo);

// The text of the calling thread's mountinfo (empty when it cannot be read): a thread may
// work in the mount namespace of the system while the rest of the process has one of its own.
std::string read_mount_table();

// Whether `mount`'s file system is one of `devices`, by the device number the kernel gives it.
// Never by its source: that is free text, which any user can set to a stick's path for a mount
// in a namespace of their own. A file system that numbers itself (btrfs) is not found here; it
// holds its disk exclusively, which the inventory sees.
bool mounted_from(const Mount& mount, const std::vector<dev_t>& devices);

// Every mount of `table`, each after every mount above it.
std::vector<Mount> deepest_first(const std::vector<Mount>& table);

// The mounts of `table` mounted from `devices`, each after every mount above it, so that they
// can come off in this order.
std::vector<Mount> mounts_on(const std::vector<Mount>& table, const std::vector<dev_t>& devices);

}  // namespace vessik::backend::linux_os
