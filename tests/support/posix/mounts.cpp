// Mounts for tests where Linux's mount table and tmpfs are not at hand (a Mac): a mount point is
// a directory on another device than its parent, and no small file system can be made, so the
// tests that need one skip.
#include "support/mounts.hpp"

#include <sys/stat.h>

namespace vessik::testing {

bool is_mount_point(const fs::path& dir) {
    struct stat self {
    }, parent{};
    if (::lstat(dir.c_str(), &self) != 0 || ::lstat((dir / "..").c_str(), &parent) != 0)
        return false;
    return S_ISDIR(self.st_mode) && self.st_dev != parent.st_dev;
}

SmallTmpfs::SmallTmpfs(fs::path dir, const std::string& /*size*/) : dir_(std::move(dir)) {}

SmallTmpfs::~SmallTmpfs() = default;

}  // namespace vessik::testing
