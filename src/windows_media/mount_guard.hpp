// The private directory in which the image is mounted, and the guard that gives it back: the
// image detached and the directory removed when `create` returns, on every path.
#pragma once

#include <filesystem>

#include "backend/platform/platform.hpp"
#include "backend/util/result.hpp"
#include "backend/util/unique_fd.hpp"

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
    // Detaches whatever is attached at the directory, lets go of the attachment, then removes
    // the directory if it is empty (a directory that is still a mount point stays as it is).
    // The platform's text when something of the image is still mounted or attached; once only.
    Outcome release();
    // release(), unless done already, its outcome ignored.
    ~Mount();

    const std::filesystem::path& dir() const { return dir_; }
    // What attach_image answered: kept until the image has been detached.
    void hold(backend::UniqueFd attachment) { attachment_ = std::move(attachment); }

  private:
    const backend::Platform& platform_;
    std::filesystem::path dir_;
    backend::UniqueFd attachment_;
    bool released_ = false;
};

}  // namespace vessik::windows_media
