// The running program's folder where the system is not Linux: dyld's record of the executable
// on macOS, with links resolved. Elsewhere it is unknown, and the tool path leaves out the
// entries that depend on it.
#include <limits.h>
#include <stdlib.h>

#include <cstdint>
#include <vector>

#include "backend/tools/tool_path.hpp"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace vessik::backend {

std::string running_executable_folder() {
#ifdef __APPLE__
    std::uint32_t size = 0;
    (void)_NSGetExecutablePath(nullptr, &size);  // only asks for the size
    std::vector<char> named(size + 1, '\0');
    if (_NSGetExecutablePath(named.data(), &size) != 0) return {};
    char resolved[PATH_MAX];
    if (!::realpath(named.data(), resolved)) return {};
    std::string file(resolved);
    const auto slash = file.rfind('/');
    if (slash == std::string::npos) return {};
    return file.substr(0, slash == 0 ? 1 : slash);
#else
    return {};
#endif
}

}  // namespace vessik::backend
