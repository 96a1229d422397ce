// Where outside tools are looked up: a fixed list of folders, searched in order, or the
// search path the process inherited.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vessik::backend {

// Empty `folders`: the inherited PATH (the Linux front end, and its helper, which sets PATH
// itself). Otherwise only these folders, in this order; the environment is not read.
struct ToolPath {
    std::vector<std::string> folders;
};

// The colon-separated `list` as folders. "@executable_path" at the start of an entry stands
// for `executable_folder`, the folder of the running program; an entry that uses it while that
// folder is unknown (empty), and an empty entry, are left out.
ToolPath parse_tool_path(std::string_view list, const std::string& executable_folder);

// The folder of the running program's file, links resolved; empty when the system cannot tell.
std::string running_executable_folder();

}  // namespace vessik::backend
