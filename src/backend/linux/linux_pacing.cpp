// Without pacing, a buffered write of a whole image lands in the page cache at memory speed:
// progress reaches 100 % while the device has received almost nothing, and the final flush then
// takes minutes. Starting each chunk's writeback at once and waiting for the chunks before it
// keeps one chunk in flight while the next is copied, so the device never idles and progress
// follows what it has received. Dropping the written pages keeps a large image from pushing the
// rest of the system out of memory.
//
// The wait reports a write-back error of the file and marks it as seen, so the final fsync
// would no longer report it: the error is handed to the writer, which stops at once. A stick
// that has failed is then not written on to the end of the image.
#include "backend/linux/linux_pacing.hpp"

#include <fcntl.h>

#include <cerrno>

namespace vessik::backend::linux_os {
namespace {

std::expected<void, int> sync_range(int fd, off64_t start, off64_t length, unsigned flags) {
    while (::sync_file_range(fd, start, length, flags) != 0)
        if (errno != EINTR) return std::unexpected(errno);
    return {};
}

}  // namespace

std::expected<void, int> pace_writeback(int fd, std::uint64_t offset, std::size_t length) {
    const auto start = static_cast<off64_t>(offset);
    if (auto started = sync_range(fd, start, static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
        !started)
        return started;
    if (offset == 0) return {};
    if (auto waited = sync_range(
            fd, 0, start,
            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        !waited)
        return waited;
    ::posix_fadvise(fd, 0, start, POSIX_FADV_DONTNEED);
    return {};
}

}  // namespace vessik::backend::linux_os
