// Which device holds an open file's file system, as diskutil takes it.
#pragma once

#include <string>

#include "backend/util/result.hpp"

namespace vessik::backend::macos {

// The device the file system holding `fd` was mounted from: statfs's f_mntfromname on a Mac
// ("/dev/disk3s1", or "//user@host/share" for a network volume). Elsewhere, where the macOS
// platform runs against stand-in tools, "/dev/block/" + the file's device number. "无法读取镜像: "
// + the system error text when the file cannot be examined.
Result<std::string> volume_device_of(int fd);

}  // namespace vessik::backend::macos
