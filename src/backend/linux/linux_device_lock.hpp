// udev's block-device locking protocol: while a process holds an exclusive BSD lock (flock) on
// a whole-disk node, udev leaves the disk and its partitions alone; their events wait until the
// lock is gone, so udisks and automounters see nothing half-made. The lock belongs to the open
// file, so tools that open the disk themselves are not held up by it (asked to lock as well, they
// would wait for us for ever: they are told not to).
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "backend/util/result.hpp"
#include "backend/util/unique_fd.hpp"

namespace vessik::backend::linux_os {

// How long a lock is waited for: udev holds its shared lock only while it examines a device,
// seconds at most even on a slow stick; a holder that keeps it longer is not udev.
inline constexpr std::chrono::milliseconds lock_patience{60'000};

// Takes an exclusive flock on `fd`, waiting up to `patience` for the holders of the moment
// (udev examining the device) to let go. The errno, EWOULDBLOCK once patience runs out.
std::expected<void, int> lock_exclusive(int fd, std::chrono::milliseconds patience);

// Opens the whole disk at `path` for writing (so that letting go of it makes udev look at the
// disk afresh) and locks it. "无法锁定目标磁盘: " + the system error text.
Result<UniqueFd> lock_whole_disk(const std::string& path,
                                 std::chrono::milliseconds patience = lock_patience);

}  // namespace vessik::backend::linux_os
