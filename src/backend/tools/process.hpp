// tools/: starting outside programs without a shell and reading what they print.
//
// Starts outside tools without a shell and collects what they print. `command` is the
// everyday form; `run_tool` is for callers that word their own failure texts.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "backend/tools/cloexec_pipe.hpp"
#include "backend/tools/tool_path.hpp"
#include "backend/util/result.hpp"

namespace vessik::backend {

struct ToolRun {
    int wait_status = 0;  // as waitpid reports it
    std::string out;      // standard output, raw bytes
    std::string err;      // standard error, raw bytes

    bool succeeded() const;
};

// Starts `program` with `args` (its own name goes before them as argv[0]), taken from the first
// folder of `path` that holds it, or found on PATH when `path` has no folders. As with execvp, a
// folder where it is missing or cannot be executed is passed over; the errno of the last such
// failure when none will do. The child's descriptors are set up by `actions`.
std::expected<pid_t, int> spawn_tool(const ToolPath& path, std::string_view program,
                                     const std::vector<std::string>& args,
                                     const posix_spawn_file_actions_t* actions);

// Runs `program` (found as spawn_tool finds it; on PATH without `path`) with `args`, standard input
// from /dev/null, both output pipes drained together to the end. Fails with the errno of a tool
// that could not be started or waited for. A non-empty `input` is the tool's whole standard input
// instead; it must fit one pipe buffer (64 KiB), a larger one fails with EMSGSIZE before anything
// runs.
std::expected<ToolRun, int> run_tool(const ToolPath& path, std::string_view program,
                                     const std::vector<std::string>& args,
                                     std::string_view input = {});
std::expected<ToolRun, int> run_tool(std::string_view program, const std::vector<std::string>& args,
                                     std::string_view input = {});

// run_tool with the open descriptor `input` as the tool's standard input, for a tool that must
// read a file we opened and checked ourselves rather than one it would look up by name.
std::expected<ToolRun, int> run_tool_reading(const ToolPath& path, std::string_view program,
                                             const std::vector<std::string>& args, int input);

// The outcome of the started child `pid` whose standard output and error are the write ends of
// `out` and `err`: both drained together to the end, then the child waited for.
std::expected<ToolRun, int> collect_tool(pid_t pid, PipeEnds out, PipeEnds err);

// Waits for a child to exit, retrying when interrupted; the wait status, or the errno.
std::expected<int, int> wait_for(pid_t pid);

// Runs a tool to completion and returns its standard output as text:
// "无法运行 P: <system error>" when it cannot start, "P 失败: <stderr>" when it fails,
// the UTF-8 decoder's text when it prints something that is not UTF-8.
Result<std::string> command(const ToolPath& path, std::string_view program,
                            const std::vector<std::string>& args, std::string_view input = {});
Result<std::string> command(std::string_view program, const std::vector<std::string>& args,
                            std::string_view input = {});

}  // namespace vessik::backend
