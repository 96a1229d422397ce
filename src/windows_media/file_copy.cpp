// A plain read/write loop through one large buffer. It works across any pair of file systems,
// and on a USB stick the device, not the loop, sets the pace. The target's close is checked,
// since some file systems report a failed write-back only there.
#include "windows_media/file_copy.hpp"

#include <unistd.h>

#include <cerrno>

namespace vessik::windows_media {
namespace {

std::expected<void, int> write_all(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) return std::unexpected(ENOSPC);  // a regular file accepting nothing is full
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, int> copy_contents(int in, int out, std::span<char> buffer,
                                       const StopRequested& stop) {
    for (;;) {
        if (stop && stop()) return std::unexpected(ECANCELED);
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) return {};
        if (auto written = write_all(out, buffer.data(), static_cast<std::size_t>(n)); !written)
            return written;
    }
}

}  // namespace

std::expected<void, int> copy_file_contents(int in, int out, std::span<char> buffer,
                                            const HandOver& hand_over, const StopRequested& stop) {
    // Not held by a UniqueFd: its close must be checked, exactly once, on every path.
    auto copied = copy_contents(in, out, buffer, stop);
    if (copied && hand_over) return hand_over(out);
    const int closed = ::close(out);
    const int close_error = errno;
    if (!copied) return copied;
    if (closed != 0 && close_error != EINTR) return std::unexpected(close_error);
    return {};
}

}  // namespace vessik::windows_media
