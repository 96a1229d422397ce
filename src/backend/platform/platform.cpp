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

}  // namespace vessik::backend
