// Windows-like image trees; see windows_tree.hpp.
#include "support/windows_tree.hpp"

#include "support/files.hpp"

namespace vessik::testing {

void windows_tree(const fs::path& root) {
    write_file(root / "sources" / "boot.wim", "boot-wim");
    write_file(root / "sources" / "install.wim", "install-wim");
    write_file(root / "efi" / "boot" / "bootx64.efi", "loader");
    write_file(root / "setup.exe", "MZ");
    write_file(root / "support" / "logging" / "readme.txt", "nested");
    fs::create_directories(root / "boot" / "empty");
}

}  // namespace vessik::testing
