// Reads frames from the pipe, retrying what a signal interrupted.
#include "helper/linux/framed_source.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "backend/util/system_error.hpp"

namespace vessik::helper {

Result<std::size_t> FramedSource::take(char* out, std::size_t length) {
    if (pending_at_ < pending_.size()) {
        const std::size_t n = std::min(length, pending_.size() - pending_at_);
        std::memcpy(out, pending_.data() + pending_at_, n);
        pending_at_ += n;
        return n;
    }
    for (;;) {
        const ssize_t n = ::read(fd_, out, length);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail("读取失败: " + backend::last_system_error());
    }
}

Result<std::size_t> FramedSource::read(std::span<char> buffer) {
    while (!ended_ && left_ == 0) {
        unsigned char header[4];
        std::size_t got = 0;
        while (got < sizeof header) {
            auto n = take(reinterpret_cast<char*>(header) + got, sizeof header - got);
            if (!n) return fail(std::move(n.error()));
            if (*n == 0) return fail(std::string(core::interrupted_image_text));
            got += *n;
        }
        left_ = static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
                static_cast<std::uint32_t>(header[2]) << 16 |
                static_cast<std::uint32_t>(header[3]) << 24;
        if (left_ == 0) ended_ = true;
        announced_ += left_;
        if (size_ && announced_ > *size_) return fail(std::string(core::image_too_long_text));
    }
    if (ended_ || buffer.empty()) return 0;
    auto n = take(buffer.data(), std::min<std::size_t>(buffer.size(), left_));
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) return fail(std::string(core::interrupted_image_text));
    left_ -= static_cast<std::uint32_t>(*n);
    return *n;
}

}  // namespace vessik::helper
