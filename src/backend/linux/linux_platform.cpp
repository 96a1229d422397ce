// Placeholder Linux platform until the real one lands: nothing is listed.
#include "backend/linux/linux_platform.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vessik::backend::linux_os {

Result<std::vector<Disk>> LinuxPlatform::disks() const { return std::vector<Disk>{}; }
Outcome LinuxPlatform::unmount_disk(const Disk&) const { return {}; }
int LinuxPlatform::extra_open_flags() const { return O_EXCL; }
void LinuxPlatform::wrote_chunk(int, std::uint64_t, std::size_t) const {}
std::expected<void, int> LinuxPlatform::flush(int fd) const {
    while (::fsync(fd) != 0)
        if (errno != EINTR) return std::unexpected(errno);
    return {};
}
}  // namespace vessik::backend::linux_os
