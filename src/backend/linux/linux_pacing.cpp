// Without pacing, a buffered write of a whole image lands in the page cache at memory speed:
// progress reaches 100 % while the device has received almost nothing, and the final flush then
// takes minutes. Starting each chunk's writeback at once and waiting for the chunks before it
// keeps one chunk in flight while the next is copied, so the device never idles and progress
// follows what it has received. Dropping the written pages keeps a large image from pushing the
// rest of the system out of memory.
//
// Waiting with sync_file_range also checks and marks the file's write-back error as seen, and
// the final fsync on the same open file would then report success after a failed write. The
// waits therefore run on a second, read-only open file of the same device: the error is seen
// there, while the writer's own file still has it pending for its fsync. Read-only, so closing
// it does not make udev probe the disk after every chunk.
#include "backend/linux/linux_pacing.hpp"

#include <fcntl.h>

#include <string>

#include "backend/unique_fd.hpp"

namespace vessik::backend::linux_os {

void pace_writeback(int fd, std::uint64_t offset, std::size_t length) {
    const auto start = static_cast<off64_t>(offset);
    // Starting writeback never reports or consumes an error, so the writer's file may do it.
    ::sync_file_range(fd, start, static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
    if (offset == 0) return;

    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const UniqueFd observer(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
    // Without a second file the writer only loses the pacing, never an error: the flush waits.
    if (!observer) return;
    ::sync_file_range(
        observer.get(), 0, start,
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    ::posix_fadvise(observer.get(), 0, start, POSIX_FADV_DONTNEED);
}

}  // namespace vessik::backend::linux_os
