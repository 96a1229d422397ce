// Mounts for tests on Linux, from the kernel's own mount table; see mounts.hpp.
#include "support/mounts.hpp"

#include <sys/mount.h>

#include <fstream>
#include <sstream>

namespace vessik::testing {
namespace {

// The kernel writes a space, tab, newline and backslash in a mount path as \ooo.
std::string unescape(const std::string& field) {
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            text += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            text += field[i];
        }
    }
    return text;
}

}  // namespace

bool is_mount_point(const fs::path& dir) {
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (unescape(point) == dir.string()) return true;
    }
    return false;
}

SmallTmpfs::SmallTmpfs(fs::path dir, const std::string& size) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
}

SmallTmpfs::~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

}  // namespace vessik::testing
