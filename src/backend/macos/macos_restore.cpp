// Restoring and ejecting a stick on macOS: diskutil does both. eraseDisk writes a new MBR with
// one volume over the whole disk, wiping what was there, and mounts it as any new volume; that
// volume is unmounted again, so the stick is left as on Linux, with nothing of ours mounted.
#include "backend/macos/macos_platform.hpp"
#include "backend/tools/process.hpp"

namespace vessik::backend::macos {

Outcome MacosPlatform::restore_disk(const Disk& target, std::string_view label) const {
    constexpr std::uint64_t fat32_limit = std::uint64_t{32} << 30;
    const char* format = target.size <= fat32_limit ? "FAT32" : "ExFAT";
    if (auto run = command(tools_, "diskutil",
                           {"eraseDisk", format, std::string(label), "MBR", target.path});
        !run)
        return fail(run.error());
    if (auto run = command(tools_, "diskutil", {"unmountDisk", target.path}); !run)
        return fail(run.error());
    return {};
}

Outcome MacosPlatform::power_off(const Disk& target) const {
    if (auto run = command(tools_, "diskutil", {"eject", target.path}); !run)
        return fail(run.error());
    return {};
}

}  // namespace vessik::backend::macos
