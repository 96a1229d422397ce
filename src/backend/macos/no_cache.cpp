#include "backend/macos/no_cache.hpp"

#include <fcntl.h>

#include <cerrno>

namespace vessik::backend::macos {

std::expected<void, int> no_cache([[maybe_unused]] int fd) {
#ifdef F_NOCACHE
    if (::fcntl(fd, F_NOCACHE, 1) != 0) return std::unexpected(errno);
#endif
    return {};
}

}  // namespace vessik::backend::macos
