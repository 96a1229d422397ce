// The device path of the first partition of a whole disk, as the kernel names it.
#pragma once

#include <string>
#include <string_view>

namespace vessik::backend::linux_os {

// sdb → sdb1; a disk name ending in a digit (nvme0n1, mmcblk0, loop0) takes "p" before the
// number.
inline std::string first_partition_path(std::string_view disk_path) {
    std::string path(disk_path);
    if (!path.empty() && path.back() >= '0' && path.back() <= '9') path += 'p';
    return path + '1';
}

}  // namespace vessik::backend::linux_os
