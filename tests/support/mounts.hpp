// Mounts for tests: whether a directory is a mount point, and a small tmpfs to fill up.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

namespace vessik::testing {

namespace fs = std::filesystem;

// Skips the test unless it runs as root; an optional string literal says what for.
#define VESSIK_NEED_ROOT(...) \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root " __VA_ARGS__

// Whether anything is mounted at `dir`, as the kernel's mount table of this process says.
bool is_mount_point(const fs::path& dir);

// A tmpfs of `size` (mount's notation: "64k", "8m") at `dir`, unmounted again at the end.
class SmallTmpfs {
  public:
    SmallTmpfs(fs::path dir, const std::string& size);
    ~SmallTmpfs();
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;
    bool mounted() const { return mounted_; }

  private:
    fs::path dir_;
    bool mounted_ = false;
};

}  // namespace vessik::testing
