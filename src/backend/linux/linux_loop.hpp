// A read-only loop device set up from an open file, never from a path: what it shows is the
// file that was opened and checked, whatever its name has come to mean since.
#pragma once

#include <string>

#include "backend/util/result.hpp"
#include "backend/util/unique_fd.hpp"

namespace vessik::backend::linux_os {

// Holds the loop device open. It detaches itself when its last user lets go: dropping this
// before anything else has opened it (a mount, say) detaches it at once.
class LoopAttachment {
  public:
    LoopAttachment(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    const std::string& path() const { return path_; }

  private:
    UniqueFd fd_;
    std::string path_;
};

// A free loop device over `file` (an open descriptor), read-only and detaching itself once
// unused; `name` is only shown to people listing loop devices. The system error text on failure.
Result<LoopAttachment> attach_loop(int file, const std::string& name);

}  // namespace vessik::backend::linux_os
