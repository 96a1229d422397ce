// wimlib-imagex on the user's bytes, writing into a private folder of the job's: the tool runs
// with the user's rights (Platform::run_as_user), the folder made theirs for it and reached only
// through a descriptor, since its path lies where the user may not go.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "backend/platform/platform.hpp"
#include "backend/tools/process.hpp"
#include "backend/util/result.hpp"

namespace vessik::windows_media {

// Whose `folder` is: a private one of the job's is made the user's for the run; the stick's
// volume is mounted as the user's already (and its file system keeps no owners to change).
enum class FolderOwner { job, user };

// Runs wimlib-imagex reading `input` as its standard input; `arguments` gets the names by which
// the tool reaches its input and `folder`. A tool that could not be started fails with the
// system's text; its own failure is in the answer.
Result<backend::ToolRun> run_wim_tool_into(
    const backend::Platform& platform, const std::filesystem::path& folder, FolderOwner owner,
    int input,
    const std::function<std::vector<std::string>(const std::string& input_name,
                                                 const std::string& folder_name)>& arguments);

}  // namespace vessik::windows_media
