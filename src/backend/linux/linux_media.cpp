// Placeholder installer-media operations of the Linux platform until the real ones land.
#include "backend/linux/linux_platform.hpp"

namespace vessik::backend::linux_os {

bool LinuxPlatform::is_whole_disk_path(std::string_view) const { return false; }
Outcome LinuxPlatform::check_not_system_or_image(const Disk&, const std::filesystem::path&) const {
    return fail("not implemented");
}
Outcome LinuxPlatform::attach_image(const std::filesystem::path&, const std::filesystem::path&) const {
    return fail("not implemented");
}
void LinuxPlatform::detach_image(const std::filesystem::path&) const {}
Result<std::filesystem::path> LinuxPlatform::erase_disk(const Disk&) const {
    return fail("not implemented");
}
Outcome LinuxPlatform::release_volume(const std::filesystem::path&) const { return {}; }

}  // namespace vessik::backend::linux_os
