// Reads the opened image, retrying only what a signal interrupted.
#include "backend/write/image_source.hpp"

#include <unistd.h>

#include <cerrno>

#include "backend/util/system_error.hpp"

namespace vessik::backend {

Result<std::size_t> ImageFileSource::read(std::span<char> buffer) {
    for (;;) {
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail("读取失败: " + last_system_error());
    }
}

}  // namespace vessik::backend
