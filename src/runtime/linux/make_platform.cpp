// The disk platform of a Linux build: lsblk, mount, sfdisk and mkfs.fat.
#include "backend/linux/linux_platform.hpp"
#include "runtime/runtime.hpp"

namespace vessik::runtime {

std::unique_ptr<backend::Platform> make_platform() {
    return std::make_unique<backend::linux_os::LinuxPlatform>();
}

}  // namespace vessik::runtime
