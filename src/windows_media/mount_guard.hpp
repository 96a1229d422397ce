// The private directory in which the image is mounted, and the guard that gives it back: the
// image detached and the directory removed when `create` returns, on every path.
#pragma once

#include <filesystem>

#include "backend/platform/platform.hpp"
#include "backend/util/result.hpp"

namespace vessik::windows_media {

// Creates "vessik-<pid>-<nanoseconds since the epoch>" in `parent` with mode 0777 (before the
// umask), refusing an existing entry of that name. The system or clock error text.
Result<std::filesystem::path> make_mount_directory(const std::filesystem::path& parent);

class Mount {
  public:
    Mount(const backend::Platform& platform, std::filesystem::path dir)
        : platform_(platform), dir_(std::move(dir)) {}
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    // Detaches whatever is attached at the directory, then removes it if it is empty; both
    // failures are ignored, so a directory that is still a mount point stays as it is.
    ~Mount();

    const std::filesystem::path& dir() const { return dir_; }

  private:
    const backend::Platform& platform_;
    std::filesystem::path dir_;
};

}  // namespace vessik::windows_media
