// Inventory, unmount, the raw disk and its flush on the macOS platform, and how installer files
// reach the medium. The installer-media operations live in macos_media.cpp.
#include "backend/macos/macos_platform.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "backend/macos/authopen.hpp"
#include "backend/macos/disk_requests.hpp"
#include "backend/macos/diskutil_inventory.hpp"
#include "backend/macos/full_fsync.hpp"
#include "backend/macos/no_cache.hpp"
#include "backend/tools/plist_json.hpp"
#include "backend/tools/process.hpp"

namespace vessik::backend::macos {
// The raw node is unbuffered, so a write error is the write's own and a read comes from the
// medium, and it is several times faster than the buffered node. Disk paths are always "/dev/"
// + the identifier.
std::string raw_node(const std::string& disk_path) {
    constexpr std::string_view dev = "/dev/";
    if (!disk_path.starts_with(dev)) return disk_path;
    return std::string(dev) + "r" + disk_path.substr(dev.size());
}

Result<std::vector<Disk>> MacosPlatform::disks() const {
    const auto plist = command(tools_, "diskutil", {"list", "-plist", "external", "physical"});
    if (!plist) return fail(plist.error());
    const auto list = plist_json(tools_, *plist);
    if (!list) return fail(list.error());
    return disks_from_diskutil_list(*list);
}

Outcome MacosPlatform::unmount_disk(const Disk& disk) const {
    if (auto run = command(tools_, "diskutil", {"unmountDisk", disk.path}); !run)
        return fail(run.error());
    return {};
}

// The user has no right to the node: authopen opens it with the job's authorization, or asks
// for an administrator's itself where there is none.
std::expected<UniqueFd, int> MacosPlatform::open_for_writing(const Disk& disk) const {
    return authopen(tools_, raw_node(disk.path), Access::read_write, authorization_);
}

// A node that is no disk (a file standing in for one) takes writes of any length.
std::expected<std::size_t, int> MacosPlatform::block_size(int fd) const {
    const auto size = disk_block_size(fd);
    if (!size && size.error() == ENOTTY) return 1;
    return size;
}

std::expected<void, int> MacosPlatform::flush(int fd) const {
    return full_fsync(fd);
}

std::expected<void, int> MacosPlatform::synchronize_cache(int fd) const {
    return synchronize_disk_cache(fd);
}

// The read-back goes through the write's own open of the raw node, duplicated: when the last
// writer of a disk closes, macOS registers the medium again, probes its new partitions and
// mounts them (a FAT volume mounted read-write is marked dirty, may gain .fseventsd), so a
// fresh open would read a stick the system has already changed. It also spares the user a
// second password dialog for the read right.
std::expected<UniqueFd, int> MacosPlatform::open_for_read_back(const std::string& /*path*/,
                                                               int written) const {
    UniqueFd device(::fcntl(written, F_DUPFD_CLOEXEC, 0));
    if (!device) return std::unexpected(errno);
    if (auto uncached = no_cache(device.get()); !uncached) return std::unexpected(uncached.error());
    return device;
}

// Each file's data goes to the drive as it is written, with its errors seen; the drive's
// cache is emptied once for the whole volume at the end. F_FULLFSYNC per file would empty it
// after every file, which costs a stick most of its speed.
std::expected<void, int> MacosPlatform::settle_file(int fd) const {
    while (::fsync(fd) != 0)
        if (errno != EINTR) return std::unexpected(errno);
    return {};
}

std::expected<void, int> MacosPlatform::settle_volume(int root) const {
    return settle_volume_root(root);
}

}  // namespace vessik::backend::macos
