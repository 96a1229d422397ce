// Whether a disk is in use in a way that this process cannot undo, so that offering it would only
// end in "busy" once the job starts: something is built on it (md RAID, device-mapper), a mount
// namespace other than ours has one of its file systems mounted where our unmount does not reach,
// or something holds it exclusively.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "backend/linux/linux_mount_table.hpp"

namespace vessik::backend::linux_os {

// True when sysfs lists a holder (an md array or a device-mapper device built on it) under the
// whole disk `name` or under any of its partitions.
bool has_holders(const std::filesystem::path& sysfs, std::string_view name);

// True when a table of `others` (the mount tables of other processes, perhaps in other mount
// namespaces) mounts one of `devices` other than as a mount of `own` (this process's table) or
// as a copy that our unmount reaches: a peer of one of our mounts of the disk, or its slave.
bool mounted_beyond_reach(const std::vector<dev_t>& devices, const std::vector<Mount>& own,
                          const std::vector<std::vector<Mount>>& others);

// The mount tables of the mount namespaces of every process under `proc` that are not this
// process's own, one per namespace where the namespace can be told, as mountinfo text. Those
// that cannot be read (the process ended, or belongs to another user) are left out.
std::vector<std::string> other_mount_tables(const std::filesystem::path& proc = "/proc");

// True when the node at `path` is held by something else: it cannot be opened exclusively (a
// mount, a device built on it, another exclusive user), or another process holds udev's lock on
// it (a job of someone else's). A lock of this process's own says the disk is its job's. Any
// other failure, such as a lack of rights, says nothing and answers false.
bool held_exclusively(const std::string& path);

// True when `locks` (the text of /proc/locks) shows a BSD lock held on the file `inode` of the
// file system `device` by a process other than `self`.
bool locked_by_another(std::string_view locks, dev_t device, ino_t inode, pid_t self);

}  // namespace vessik::backend::linux_os
