// What a platform does unless it says otherwise.
#include "backend/platform/platform.hpp"

#include <fcntl.h>

namespace vessik::backend {

// The node itself, opened by this process with its own rights.
std::expected<UniqueFd, int> Platform::open_for_writing(const Disk& disk) const {
    UniqueFd device(::open(disk.path.c_str(), O_RDWR | O_CLOEXEC));
    if (!device) return std::unexpected(errno);
    return device;
}

Outcome Platform::restore_disk(const Disk& /*target*/, std::string_view /*label*/) const {
    return fail("此系统无法恢复 U 盘");
}

Outcome Platform::power_off(const Disk& /*target*/) const {
    return fail("此系统无法让 U 盘断电");
}

}  // namespace vessik::backend
