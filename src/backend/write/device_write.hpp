// Writing to an open disk, shared by the page's writer and the streaming writer.
#pragma once

#include <cstddef>

#include "backend/platform/disk.hpp"
#include "backend/platform/platform.hpp"
#include "backend/util/result.hpp"
#include "backend/util/unique_fd.hpp"

namespace vessik::backend {

// Writes all of `data`, continuing after short writes and interruptions. The system error
// text, or "failed to write whole buffer" when the device accepts nothing at all.
Outcome write_all(int fd, const char* data, std::size_t length);

// The disk open for writing, with the platform's lock on it. The device is closed before the
// lock is let go, so that the system looks at the disk again only once the writer is done.
class OpenDisk {
  public:
    OpenDisk(UniqueFd lock, UniqueFd device) : lock_(std::move(lock)), device_(std::move(device)) {}
    int get() const { return device_.get(); }

  private:
    UniqueFd lock_;  // declared first: outlives the device
    UniqueFd device_;
};

// Locks `target`, unmounts every volume of it, then opens its device for writing: the volumes
// must be gone first, or the system may write their caches over the image later.
Result<OpenDisk> open_target(const Platform& platform, const Disk& target);

}  // namespace vessik::backend
