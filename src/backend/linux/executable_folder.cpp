// The running program's folder on Linux: the kernel's own link to the executable.
#include <unistd.h>

#include <array>

#include "backend/tools/tool_path.hpp"

namespace vessik::backend {

std::string running_executable_folder() {
    std::array<char, 4096> buffer{};
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return {};
    std::string file(buffer.data(), static_cast<std::size_t>(n));
    const auto slash = file.rfind('/');
    if (slash == std::string::npos) return {};
    return file.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace vessik::backend
