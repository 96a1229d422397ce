// Reads the opened image, retrying only what a signal interrupted.
#include "backend/write/image_source.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "backend/util/system_error.hpp"

namespace vessik::backend {

Result<std::uint64_t> ImageSource::skip(std::uint64_t length) {
    std::vector<char> scratch(static_cast<std::size_t>(std::min<std::uint64_t>(length, 1 << 20)));
    std::uint64_t skipped = 0;
    while (skipped < length) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(scratch.size(), length - skipped));
        auto n = read({scratch.data(), want});
        if (!n) return fail(std::move(n.error()));
        if (*n == 0) break;
        skipped += *n;
    }
    return skipped;
}

Result<std::size_t> ImageFileSource::read(std::span<char> buffer) {
    for (;;) {
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail("读取失败: " + last_system_error());
    }
}

Result<std::uint64_t> ImageFileSource::skip(std::uint64_t length) {
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    if (at < 0) return fail("读取失败: " + last_system_error());
    const auto here = static_cast<std::uint64_t>(at);
    const std::uint64_t left = here < size_ ? size_ - here : 0;
    const std::uint64_t step = std::min(length, left);
    if (::lseek(fd_, static_cast<off_t>(here + step), SEEK_SET) < 0)
        return fail("读取失败: " + last_system_error());
    return step;
}

}  // namespace vessik::backend
