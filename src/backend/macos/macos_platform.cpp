// Inventory, unmount and flush of the macOS platform, and how installer files reach the medium. The
// installer-media operations live in macos_media.cpp.
#include "backend/macos/macos_platform.hpp"

#include "backend/macos/diskutil_inventory.hpp"
#include "backend/macos/full_fsync.hpp"
#include "backend/macos/no_cache_open.hpp"
#include "backend/tools/plist_json.hpp"
#include "backend/tools/process.hpp"

namespace vessik::backend::macos {

Result<std::vector<Disk>> MacosPlatform::disks() const {
    const auto plist = command("diskutil", {"list", "-plist", "external", "physical"});
    if (!plist) return fail(plist.error());
    const auto list = plist_json(*plist);
    if (!list) return fail(list.error());
    return disks_from_diskutil_list(*list);
}

Outcome MacosPlatform::unmount_disk(const Disk& disk) const {
    if (auto run = command("diskutil", {"unmountDisk", disk.path}); !run) return fail(run.error());
    return {};
}

std::expected<void, int> MacosPlatform::flush(int fd) const {
    return full_fsync(fd);
}

std::expected<UniqueFd, int> MacosPlatform::open_uncached(const std::string& path) const {
    return open_no_cache(path);
}

// Each file is forced through to the medium as it is written: fsync on macOS stops at the
// drive's cache, and the system offers no per-volume call that reports write-back errors.
std::expected<void, int> MacosPlatform::settle_file(int fd) const {
    return full_fsync(fd);
}

std::expected<void, int> MacosPlatform::settle_volume(int /*root*/) const {
    return {};
}

}  // namespace vessik::backend::macos
