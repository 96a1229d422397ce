// losetup and mount -o loop are given a path and open it again themselves (after resolving it
// to its canonical form), so they would mount whatever the path names by then. Handing the
// kernel the open descriptor with LOOP_CONFIGURE leaves no name to resolve. Another process
// may take the free device between the query and the configure; the next free one is tried.
// The device is locked before it is bound, so that udev sees nothing of it until it is gone.
#include "backend/linux/linux_loop.hpp"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/file.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "backend/linux/linux_device_lock.hpp"
#include "backend/util/system_error.hpp"

namespace vessik::backend::linux_os {
namespace {

using std::chrono::steady_clock;

constexpr std::chrono::milliseconds retry_interval{10};

// How long a detach waits for users that only glance at the device: another attacher that was
// handed the same free number and lets go on finding our lock, a probe such as blkid.
constexpr std::chrono::milliseconds glance_patience{2'000};

}  // namespace

// Another attacher can be handed the same free number. Whoever finds the device locked lets go
// of it before waiting: a waiter holding it open would keep the winner's detach from happening
// (the kernel defers a detach until the last user closes the device).
Result<LoopAttachment> attach_loop(int file, const std::string& name) {
    const UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!control) return fail(last_system_error());
    loop_config config{};
    config.fd = static_cast<__u32>(file);
    config.info.lo_flags = LO_FLAGS_READ_ONLY | LO_FLAGS_AUTOCLEAR;
    std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), name.c_str(), LO_NAME_SIZE - 1);

    const auto deadline = steady_clock::now() + lock_patience;
    while (steady_clock::now() < deadline) {
        const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (number < 0) return fail(last_system_error());
        std::string path = "/dev/loop" + std::to_string(number);
        UniqueFd loop(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (loop) {
            if (::flock(loop.get(), LOCK_EX | LOCK_NB) == 0) {
                if (::ioctl(loop.get(), LOOP_CONFIGURE, &config) == 0)
                    return LoopAttachment(std::move(loop), std::move(path));
                if (errno != EBUSY) return fail(last_system_error());
                continue;  // bound by another since the query: the next free one
            }
            if (errno != EWOULDBLOCK && errno != EINTR) return fail(last_system_error());
            // Being bound by another attacher, or examined by udev.
        } else if (errno != ENOENT && errno != ENXIO) {
            return fail(last_system_error());
        }  // else removed or being detached by another process since the query
        loop.reset();
        std::this_thread::sleep_for(retry_interval);
    }
    return fail(system_error_text(EBUSY));
}

void detach_loop(int fd) {
    if (fd >= 0) (void)::ioctl(fd, LOOP_CLR_FD, 0);
}

// The kernel puts the detach off, and answers success, while another user still has the device
// open (until the last user, ourselves included, closes it); asking for its status afterwards
// tells a detached device (ENXIO) from a waiting one. Once a user that only glanced at it has
// let go, asking again detaches it at once.
std::expected<void, int> release_loop(int fd) {
    const auto deadline = steady_clock::now() + glance_patience;
    for (;;) {
        if (::ioctl(fd, LOOP_CLR_FD, 0) != 0 && errno != ENXIO) return std::unexpected(errno);
        loop_info64 info{};
        if (::ioctl(fd, LOOP_GET_STATUS64, &info) != 0)
            return errno == ENXIO ? std::expected<void, int>{} : std::unexpected(errno);
        if (steady_clock::now() >= deadline) return std::unexpected(EBUSY);
        std::this_thread::sleep_for(retry_interval);
    }
}

}  // namespace vessik::backend::linux_os
