// Mount IDs are unique across the whole system, so a mount of another table whose ID is not in
// ours lives in another mount namespace. Such a copy is harmless when mount propagation carries
// our unmount to it (systemd's services run in namespaces that receive the host's mounts as
// slaves), and keeps the disk busy otherwise (`unshare -m` makes private copies).
#include "backend/linux/linux_disk_use.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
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

bool held_exclusively(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    return !fd && errno == EBUSY;
}

}  // namespace vessik::backend::linux_os
