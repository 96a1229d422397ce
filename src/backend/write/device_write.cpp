#include "backend/write/device_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "backend/util/system_error.hpp"

namespace vessik::backend {

Outcome write_all(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_system_error());
        }
        if (n == 0) return fail("failed to write whole buffer");
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return {};
}

Result<OpenDisk> open_target(const Platform& platform, const Disk& target) {
    auto lock = platform.lock_disk(target);
    if (!lock) return fail(std::move(lock.error()));
    if (auto unmounted = platform.unmount_disk(target); !unmounted)
        return fail(std::move(unmounted.error()));
    UniqueFd device(
        ::open(target.path.c_str(), O_WRONLY | O_CLOEXEC | platform.extra_open_flags()));
    if (!device)
        return fail("无法打开目标磁盘: " + last_system_error() +
                    "。请检查管理员权限并卸载目标卷。");
    return OpenDisk(std::move(*lock), std::move(device));
}

}  // namespace vessik::backend
