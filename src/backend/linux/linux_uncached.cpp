// Reading a block device back from the medium: O_DIRECT bypasses the page cache for the reads
// (the kernel writes back any dirty pages of the range first), and the device's cached pages
// are dropped as well, so that nothing read later through the cache can be stale either. The
// disk is opened afresh: its lock keeps udev and the desktop away until the read-back is done,
// so nothing reaches it between the write's descriptor and this one.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "backend/linux/linux_platform.hpp"

namespace vessik::backend::linux_os {

std::expected<UniqueFd, int> LinuxPlatform::open_for_read_back(const std::string& path,
                                                               int /*written*/) const {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT));
    if (!fd) return std::unexpected(errno);
    // BLKFLSBUF writes back and invalidates the device's buffers; on anything but a block
    // device it fails harmlessly, and the direct reads bypass the cache all the same.
    (void)::ioctl(fd.get(), BLKFLSBUF, 0);
    (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
    return fd;
}

}  // namespace vessik::backend::linux_os
