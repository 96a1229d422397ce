// Paced writeback for a block device written through the page cache, so that the share of the
// image the writer has handed over is about the share the device has received.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

namespace vessik::backend::linux_os {

// Called after [offset, offset + length) of `fd` has been written: starts that range's
// writeback, waits until everything before it is on the device and drops those pages from the
// cache. The errno of a write-back failure of `fd` that the wait sees; on success everything
// before `offset` is on the device.
std::expected<void, int> pace_writeback(int fd, std::uint64_t offset, std::size_t length);

}  // namespace vessik::backend::linux_os
