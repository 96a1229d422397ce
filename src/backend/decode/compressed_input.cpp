#include "backend/decode/compressed_input.hpp"

#include <unistd.h>

#include <cerrno>

#include "backend/util/system_error.hpp"

namespace vessik::backend {

Result<std::span<const unsigned char>> CompressedInput::next() {
    base_ = next_offset_;
    for (;;) {
        const ssize_t n =
            ::pread(fd_, buffer_.data(), buffer_.size(), static_cast<off_t>(next_offset_));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("读取失败: " + last_system_error());
        if (n == 0) ended_ = true;
        next_offset_ += static_cast<std::uint64_t>(n);
        return std::span<const unsigned char>(buffer_.data(), static_cast<std::size_t>(n));
    }
}

}  // namespace vessik::backend
