// The directory is made with mkdir alone, which never follows or reuses an existing entry,
// so a name guessed in advance by another user of a shared temporary directory cannot be
// turned against the mount. It is removed with rmdir alone, which cannot delete anything
// still mounted on it or left inside it.
#include "windows_media/mount_guard.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "backend/util/system_error.hpp"

namespace vessik::windows_media {

namespace fs = std::filesystem;

Result<fs::path> make_mount_directory(const fs::path& parent) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return fail("system time is earlier than the Unix epoch");
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch);
    fs::path dir = parent / ("vessik-" + std::to_string(::getpid()) + "-" +
                             std::to_string(nanoseconds.count()));
    if (::mkdir(dir.c_str(), 0777) != 0) return fail(backend::last_system_error());
    return dir;
}

Outcome Mount::release() {
    if (released_) return {};
    released_ = true;
    auto detached = platform_.detach_image(dir_, attachment_.get());
    attachment_.reset();
    ::rmdir(dir_.c_str());
    return detached;
}

Mount::~Mount() {
    (void)release();
}

}  // namespace vessik::windows_media
