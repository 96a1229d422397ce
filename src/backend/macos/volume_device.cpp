// On a Mac the kernel names a volume's device in statfs; other systems have no such field, and
// there the device number stands in, enough for the stand-in diskutil of the tests.
#include "backend/macos/volume_device.hpp"

#include <sys/stat.h>
#ifdef __APPLE__
#include <sys/mount.h>
#include <sys/param.h>
#endif

#include "backend/util/system_error.hpp"

namespace vessik::backend::macos {

Result<std::string> volume_device_of(int fd) {
#ifdef __APPLE__
    struct statfs volume {};
    if (::fstatfs(fd, &volume) != 0) return fail("无法读取镜像: " + last_system_error());
    return std::string(volume.f_mntfromname);
#else
    struct stat file {};
    if (::fstat(fd, &file) != 0) return fail("无法读取镜像: " + last_system_error());
    return "/dev/block/" + std::to_string(file.st_dev);
#endif
}

}  // namespace vessik::backend::macos
