#include "backend/macos/full_fsync.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vessik::backend::macos {

std::expected<void, int> full_fsync(int fd) {
    for (;;) {
#ifdef F_FULLFSYNC
        const int result = ::fcntl(fd, F_FULLFSYNC);
#else
        const int result = ::fsync(fd);
#endif
        if (result == 0) return {};
        if (errno != EINTR) return std::unexpected(errno);
    }
}

std::expected<void, int> settle_volume_root(int root, FullFlush full_flush) {
    auto flushed = full_flush(root);
    if (flushed) return {};
    const int refused = flushed.error();
    if (refused != ENOTTY && refused != ENOTSUP && refused != EINVAL) return flushed;
    while (::fsync(root) != 0)
        if (errno != EINTR) return std::unexpected(errno);
    ::sync();
    return {};
}

}  // namespace vessik::backend::macos
