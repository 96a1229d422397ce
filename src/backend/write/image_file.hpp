// The image file as the writer uses it: opened once, before any check, and held open until the
// job ends. Every check, the copy and the mount then use this one file, whatever happens to its
// path meanwhile; a process with other rights (a privileged helper) can open it as its caller
// and hand the open file on.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "backend/util/result.hpp"
#include "backend/util/unique_fd.hpp"

namespace vessik::backend {

class ImageFile {
  public:
    ImageFile(UniqueFd fd, std::string path, std::uint64_t size, dev_t device, ino_t inode)
        : fd_(std::move(fd)), path_(std::move(path)), size_(size), device_(device), inode_(inode) {}

    // Open for reading, blocking; positioned at the start until someone reads from it.
    int fd() const { return fd_.get(); }
    // The path the user named; only what the file is called, never where to find it again.
    const std::string& path() const { return path_; }
    // The length the checks saw.
    std::uint64_t size() const { return size_; }
    // The file system and inode of the open file, for checking that a path still names it.
    dev_t device() const { return device_; }
    ino_t inode() const { return inode_; }

  private:
    UniqueFd fd_;
    std::string path_;
    std::uint64_t size_;
    dev_t device_;
    ino_t inode_;
};

// Opens `path` without waiting on a FIFO or taking a terminal, and checks the open file:
// "无法读取镜像: " + the system error text when it cannot be opened or examined,
// "请选择非空镜像文件" when it is not a non-empty regular file.
Result<ImageFile> open_image(const std::string& path);

}  // namespace vessik::backend
