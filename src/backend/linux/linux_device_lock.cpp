// The wait polls a non-blocking lock rather than blocking in flock: a blocked flock cannot be
// given up, and a job that waits for ever on a lock some other program forgot keeps the window
// from closing.
#include "backend/linux/linux_device_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <thread>

#include "backend/util/system_error.hpp"

namespace vessik::backend::linux_os {
namespace {

constexpr std::chrono::milliseconds poll_interval{20};

}  // namespace

std::expected<void, int> lock_exclusive(int fd, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return std::unexpected(errno);
        if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(EWOULDBLOCK);
        std::this_thread::sleep_for(poll_interval);
    }
}

Result<UniqueFd> lock_whole_disk(const std::string& path, std::chrono::milliseconds patience) {
    constexpr const char* prefix = "无法锁定目标磁盘: ";
    UniqueFd disk(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (!disk) return fail(prefix + last_system_error());
    if (auto locked = lock_exclusive(disk.get(), patience); !locked)
        return fail(prefix + system_error_text(locked.error()));
    return disk;
}

}  // namespace vessik::backend::linux_os
