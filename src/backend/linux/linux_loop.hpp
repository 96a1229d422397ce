// A read-only loop device set up from an open file, never from a path: what it shows is the
// file that was opened and checked, whatever its name has come to mean since.
#pragma once

#include <string>

#include "backend/util/result.hpp"
#include "backend/util/unique_fd.hpp"

namespace vessik::backend::linux_os {

// The bound loop device, open and locked (see linux_device_lock.hpp) from before it was bound,
// so that udev and the desktop leave it alone: an automounter would otherwise mount the image
// a second after it appears and keep the device attached after the job. It detaches itself
// when its last user lets go; `detach` does so at once while the lock is still held.
class LoopAttachment {
  public:
    LoopAttachment(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    const std::string& path() const { return path_; }
    // The open, locked device; closing it lets go of the lock.
    UniqueFd take() && { return std::move(fd_); }

  private:
    UniqueFd fd_;
    std::string path_;
};

// A free loop device over `file` (an open descriptor), read-only and detaching itself once
// unused; `name` is only shown to people listing loop devices. The system error text on failure.
Result<LoopAttachment> attach_loop(int file, const std::string& name);

// Detaches the loop device open as `fd` now, or as soon as its other users (a mount) let go.
void detach_loop(int fd);

// Detaches the loop device open as `fd` now, waiting a moment for users that only glance at it:
// EBUSY while another user still holds it (the kernel would detach it only once they let go),
// or the errno of the request.
std::expected<void, int> release_loop(int fd);

}  // namespace vessik::backend::linux_os
