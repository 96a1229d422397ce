// See user_tool.hpp.
#include "windows_media/user_tool.hpp"

#include <fcntl.h>

#include "backend/util/system_error.hpp"
#include "backend/util/unique_fd.hpp"

namespace vessik::windows_media {

Result<backend::ToolRun> run_wim_tool_into(
    const backend::Platform& platform, const std::filesystem::path& folder, FolderOwner owner,
    int input,
    const std::function<std::vector<std::string>(const std::string& input_name,
                                                 const std::string& folder_name)>& arguments) {
    const backend::UniqueFd dir(
        ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return fail(backend::last_system_error());
    if (owner == FolderOwner::job)
        if (auto given = platform.give_folder_to_user(dir.get()); !given)
            return fail(backend::system_error_text(given.error()));
    constexpr int folder_fd = 3;
    const backend::PassedFd pass[] = {{dir.get(), folder_fd}};
    const auto run = platform.run_as_user(
        "wimlib-imagex",
        arguments(platform.standard_input_path(), platform.passed_folder_path(folder_fd, folder)),
        input, pass);
    if (!run) return fail(backend::system_error_text(run.error()));
    return *run;
}

}  // namespace vessik::windows_media
