// What an installer job of ours leaves behind when it is killed: its image still mounted, from a
// loop device over the image, in its private directory "vessik-<pid>-<nanoseconds>" of the
// temporary directory. The next job over the same image removes it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace vessik::backend::linux_os {

// The process id in the name of `mount_point` when it is an image directory of ours, directly
// in `temporary`: "vessik-" + digits + "-" + digits.
std::optional<pid_t> image_directory_pid(std::string_view mount_point,
                                         const std::filesystem::path& temporary);

}  // namespace vessik::backend::linux_os
