// The two requests the macOS writer makes of a disk node besides reading and writing it: its
// block size, and writing back the drive's cache.
#pragma once

#include <cstddef>
#include <expected>

namespace vessik::backend::macos {

// DKIOCGETBLOCKSIZE: the unit every read and write of the raw node must be made of. The errno.
std::expected<std::size_t, int> disk_block_size(int fd);

// DKIOCSYNCHRONIZE (DKIOCSYNCHRONIZECACHE on SDKs that predate it) over the whole disk. The
// errno.
std::expected<void, int> synchronize_disk_cache(int fd);

}  // namespace vessik::backend::macos
