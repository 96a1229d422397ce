// The names mode windows looks for, matched without regard to case, as the firmware and
// Windows Setup find them on a FAT stick.
#include <string>

#include "boot_check/iso_contents.hpp"
#include "boot_check/names.hpp"

namespace vessik::boot_check {

bool is_windows_loader(std::string_view path) {
    const std::string p = ascii_lower(path);
    if (p == "bootmgr.efi") return true;
    constexpr std::string_view folder = "efi/boot/boot";
    return p.size() > folder.size() + 4 && p.starts_with(folder) && p.ends_with(".efi") &&
           p.find('/', folder.size()) == std::string::npos;
}

bool marks_windows_installer(std::string_view path) {
    const std::string p = ascii_lower(path);
    return p == "bootmgr" || p == "sources/install.wim" || p == "sources/install.esd" ||
           p == "sources/install.swm";
}

}  // namespace vessik::boot_check
