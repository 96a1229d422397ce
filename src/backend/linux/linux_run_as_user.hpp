// Running a tool with the rights of the user a job is for, never more: what it reads comes from
// that user (the WIM of their image), and a flaw in a parser of such bytes must not run as root.
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/platform.hpp"
#include "backend/tools/process.hpp"
#include "backend/util/result.hpp"

namespace vessik::backend::linux_os {

// Who a tool runs as: a user, their primary group and every group the system gives them.
struct UserIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// `uid` as the user database describes it; the errno (ESRCH for a user it does not know).
std::expected<UserIdentity, int> user_identity(uid_t uid);

// Runs `program` (found on PATH) with `args`: `input` as its standard input (-1: /dev/null),
// both outputs captured as run_tool captures them, each of `pass` open in it at its `as`, and
// no other descriptor of ours. With `user`, the tool runs as that user alone (groups, real,
// effective and saved ids, no new privileges on exec, PATH as its only environment) and is
// checked to be unable to take root back before it starts; it never starts otherwise. The errno
// of a tool that could not be started or waited for.
std::expected<ToolRun, int> run_tool_as(const std::optional<UserIdentity>& user,
                                        std::string_view program,
                                        const std::vector<std::string>& args, int input,
                                        std::span<const PassedFd> pass);

}  // namespace vessik::backend::linux_os
