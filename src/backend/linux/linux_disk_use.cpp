// Mount IDs are unique across the whole system, so a mount of another table whose ID is not in
// ours lives in another mount namespace. Such a copy is harmless when mount propagation carries
// our unmount to it (systemd's services run in namespaces that receive the host's mounts as
// slaves), and keeps the disk busy otherwise (`unshare -m` makes private copies).
#include "backend/linux/linux_disk_use.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "backend/util/unique_fd.hpp"

namespace vessik::backend::linux_os {
namespace {

namespace fs = std::filesystem;

bool directory_has_entries(const fs::path& dir) {
    std::error_code error;
    const fs::directory_iterator it(dir, error);
    return !error && it != fs::directory_iterator();
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool all_digits(const std::string& name) {
    return !name.empty() && std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool has_holders(const fs::path& sysfs, std::string_view name) {
    std::error_code error;
    const auto disk = fs::canonical(sysfs / "block" / std::string(name), error);
    if (error) return false;
    if (directory_has_entries(disk / "holders")) return true;
    for (const auto& entry : fs::directory_iterator(disk, error)) {
        std::error_code ignored;
        if (fs::exists(entry.path() / "partition", ignored) &&
            directory_has_entries(entry.path() / "holders"))
            return true;
    }
    return false;
}

bool mounted_beyond_reach(const std::vector<dev_t>& devices, const std::vector<Mount>& own,
                          const std::vector<std::vector<Mount>>& others) {
    std::set<int> own_ids, own_groups;
    for (const auto& mount : own) {
        own_ids.insert(mount.id);
        if (mounted_from(mount, devices) && mount.shared != 0) own_groups.insert(mount.shared);
    }
    for (const auto& table : others)
        for (const auto& mount : table) {
            if (own_ids.contains(mount.id) || !mounted_from(mount, devices)) continue;
            const bool reached = (mount.shared != 0 && own_groups.contains(mount.shared)) ||
                                 (mount.master != 0 && own_groups.contains(mount.master));
            if (!reached) return true;
        }
    return false;
}

std::vector<std::string> other_mount_tables(const fs::path& proc) {
    struct stat own {};
    const bool own_known = ::stat((proc / "thread-self" / "ns" / "mnt").c_str(), &own) == 0;
    std::set<ino_t> seen;
    if (own_known) seen.insert(own.st_ino);
    std::vector<std::string> tables;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(proc, error)) {
        if (!all_digits(entry.path().filename().string())) continue;
        struct stat ns {};
        if (::stat((entry.path() / "ns" / "mnt").c_str(), &ns) == 0 && own_known &&
            !seen.insert(ns.st_ino).second)
            continue;  // a namespace already read, ours included
        auto text = read_text(entry.path() / "mountinfo");
        if (!text.empty()) tables.push_back(std::move(text));
    }
    return tables;
}

bool locked_by_another(std::string_view locks, dev_t device, ino_t inode, pid_t self) {
    std::istringstream lines{std::string(locks)};
    std::string line;
    while (std::getline(lines, line)) {
        // "1: FLOCK  ADVISORY  WRITE 9247 00:06:103 0 EOF"; a waiter's line has "->" after the
        // number and holds nothing.
        std::istringstream fields(line);
        std::string number, kind, mode, access, file;
        long pid = 0;
        if (!(fields >> number >> kind) || kind != "FLOCK") continue;
        if (!(fields >> mode >> access >> pid >> file)) continue;
        unsigned major_number = 0, minor_number = 0;
        unsigned long long node = 0;
        if (std::sscanf(file.c_str(), "%x:%x:%llu", &major_number, &minor_number, &node) != 3)
            continue;
        if (::makedev(major_number, minor_number) == device && node == inode && pid != self)
            return true;
    }
    return false;
}

// The exclusive open claims the disk for a moment: whoever claims it or one of its partitions
// then (mkfs, another job's writer) is refused as busy. So a disk that someone has locked by
// udev's protocol, which every job of ours holds from before its first change, is not probed:
// locked by another process it is in use; locked by this one it is the job's own target.
bool held_exclusively(const std::string& path) {
    const UniqueFd node(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!node) return false;
    if (::flock(node.get(), LOCK_SH | LOCK_NB) != 0) {
        struct stat info {};
        return errno == EWOULDBLOCK && ::fstat(node.get(), &info) == 0 &&
               locked_by_another(read_text("/proc/locks"), info.st_dev, info.st_ino, ::getpid());
    }
    const UniqueFd probe(
        ::open(path.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    return !probe && errno == EBUSY;
}

}  // namespace vessik::backend::linux_os
