// Tool search paths are fixed when the program is built; this only expands the one
// placeholder that cannot be known then, the program's own folder (a bundle's helpers sit
// beside it).
#include "backend/tools/tool_path.hpp"

namespace vessik::backend {

ToolPath parse_tool_path(std::string_view list, const std::string& executable_folder) {
    constexpr std::string_view placeholder = "@executable_path";
    ToolPath path;
    while (true) {
        const auto colon = list.find(':');
        std::string_view entry = list.substr(0, colon);
        if (entry.starts_with(placeholder)) {
            if (!executable_folder.empty())
                path.folders.push_back(executable_folder +
                                       std::string(entry.substr(placeholder.size())));
        } else if (!entry.empty()) {
            path.folders.emplace_back(entry);
        }
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
    }
    return path;
}

}  // namespace vessik::backend
