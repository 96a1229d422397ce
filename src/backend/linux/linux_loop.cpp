// losetup and mount -o loop are given a path and open it again themselves (after resolving it
// to its canonical form), so they would mount whatever the path names by then. Handing the
// kernel the open descriptor with LOOP_CONFIGURE leaves no name to resolve. Another process
// may take the free device between the query and the configure; the next free one is tried.
// The device is locked before it is bound, so that udev sees nothing of it until it is gone.
#include "backend/linux/linux_loop.hpp"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "backend/linux/linux_device_lock.hpp"
#include "backend/util/system_error.hpp"

namespace vessik::backend::linux_os {
namespace {

constexpr int attempts = 32;

}  // namespace

Result<LoopAttachment> attach_loop(int file, const std::string& name) {
    const UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!control) return fail(last_system_error());
    loop_config config{};
    config.fd = static_cast<__u32>(file);
    config.info.lo_flags = LO_FLAGS_READ_ONLY | LO_FLAGS_AUTOCLEAR;
    std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), name.c_str(), LO_NAME_SIZE - 1);

    int error = EBUSY;
    for (int attempt = 0; attempt < attempts && error == EBUSY; ++attempt) {
        const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (number < 0) return fail(last_system_error());
        std::string path = "/dev/loop" + std::to_string(number);
        UniqueFd loop(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!loop) return fail(last_system_error());
        if (auto locked = lock_exclusive(loop.get(), lock_patience); !locked)
            return fail(system_error_text(locked.error()));
        if (::ioctl(loop.get(), LOOP_CONFIGURE, &config) == 0)
            return LoopAttachment(std::move(loop), std::move(path));
        error = errno;
    }
    return fail(system_error_text(error));
}

void detach_loop(int fd) {
    if (fd >= 0) (void)::ioctl(fd, LOOP_CLR_FD, 0);
}

// The kernel puts the detach off, and answers success, while another user still has the device
// open; asking for its status afterwards tells a detached device (ENXIO) from a waiting one.
std::expected<void, int> release_loop(int fd) {
    if (::ioctl(fd, LOOP_CLR_FD, 0) != 0 && errno != ENXIO) return std::unexpected(errno);
    loop_info64 info{};
    if (::ioctl(fd, LOOP_GET_STATUS64, &info) == 0) return std::unexpected(EBUSY);
    if (errno != ENXIO) return std::unexpected(errno);
    return {};
}

}  // namespace vessik::backend::linux_os
