// Installer-media operations of the macOS platform: system and image disk identification,
// attach and detach of the ISO, erase of the target.
#include "backend/macos/macos_platform.hpp"

namespace vessik::backend::macos {

bool MacosPlatform::is_whole_disk_path(std::string_view path) const {
    constexpr std::string_view prefix = "/dev/disk";
    if (!path.starts_with(prefix) || path.size() == prefix.size()) return false;
    for (char c : path.substr(prefix.size()))
        if (c < '0' || c > '9') return false;
    return true;
}

Outcome MacosPlatform::check_not_system_or_image(const Disk&, const std::filesystem::path&) const {
    return fail("not implemented");
}

Outcome MacosPlatform::attach_image(const std::filesystem::path&,
                                    const std::filesystem::path&) const {
    return fail("not implemented");
}

void MacosPlatform::detach_image(const std::filesystem::path&) const {}

Result<std::filesystem::path> MacosPlatform::erase_disk(const Disk&) const {
    return fail("not implemented");
}

}  // namespace vessik::backend::macos
