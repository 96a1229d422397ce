// A FIFO opened for reading would block until a writer came, and a device node could be a
// terminal; O_NONBLOCK and O_NOCTTY make the open return at once whatever the path names, and
// the checks on the open file then refuse anything but a regular file. Blocking is restored
// afterwards, since reads of a regular file never wait for a writer anyway.
#include "backend/write/image_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "backend/util/system_error.hpp"

namespace vessik::backend {

Result<ImageFile> open_image(const std::string& path) {
    // A path with a NUL byte would reach the system cut short, naming another file than the
    // one asked for; refuse it as the system refuses an invalid path.
    if (path.find('\0') != std::string::npos)
        return fail("无法读取镜像: " + system_error_text(EINVAL));
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return fail("无法读取镜像: " + last_system_error());
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail("无法读取镜像: " + last_system_error());
    if (!S_ISREG(info.st_mode) || info.st_size <= 0) return fail("请选择非空镜像文件");
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return fail("无法读取镜像: " + last_system_error());
    return ImageFile(std::move(fd), path, static_cast<std::uint64_t>(info.st_size), info.st_dev,
                     info.st_ino);
}

}  // namespace vessik::backend
