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

}  // namespace vessik::backend::macos
