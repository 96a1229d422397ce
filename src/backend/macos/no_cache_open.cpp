#include "backend/macos/no_cache_open.hpp"

#include <fcntl.h>

#include <cerrno>

namespace vessik::backend::macos {

std::expected<UniqueFd, int> open_no_cache(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
#ifdef F_NOCACHE
    if (::fcntl(fd.get(), F_NOCACHE, 1) != 0) return std::unexpected(errno);
#endif
    return fd;
}

}  // namespace vessik::backend::macos
