// Tool runner. posix_spawn keeps the argument vector intact (no shell, no splitting) and
// reports a program that cannot be executed as an error of the spawn itself. Both pipes are
// drained by one poll loop, so a tool that fills one pipe while we wait on the other never
// stalls.
#include "backend/tools/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "backend/tools/cloexec_pipe.hpp"
#include "backend/tools/filled_pipe.hpp"
#include "backend/tools/spawn_actions.hpp"
#include "backend/util/system_error.hpp"
#include "backend/util/unique_fd.hpp"
#include "backend/util/utf8.hpp"

extern char** environ;

namespace vessik::backend {
namespace {

using Pipe = PipeEnds;

std::expected<Pipe, int> make_pipe() {
    return make_cloexec_pipe();
}

// Reads both descriptors until each reports end of file.
std::expected<void, int> drain(int out_fd, std::string& out, int err_fd, std::string& err) {
    std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
    std::array<std::string*, 2> sinks{&out, &err};
    std::array<char, 65536> buffer;
    int open = 2;
    while (open > 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (n > 0) {
                sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;  // end of file, or a pipe we can no longer read
                --open;
            }
        }
    }
    return {};
}

// The tool's standard input is `in` when it is open, else /dev/null.
std::expected<ToolRun, int> run_with_input(const ToolPath& path, std::string_view program,
                                           const std::vector<std::string>& args, int in) {
    auto out = make_pipe();
    if (!out) return std::unexpected(out.error());
    auto err = make_pipe();
    if (!err) return std::unexpected(err.error());

    SpawnActions actions;
    if (in >= 0)
        ::posix_spawn_file_actions_adddup2(actions.get(), in, STDIN_FILENO);
    else
        ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), out->write.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.get(), err->write.get(), STDERR_FILENO);

    const auto spawned = spawn_tool(path, program, args, actions.get());
    if (!spawned) return std::unexpected(spawned.error());
    return collect_tool(*spawned, std::move(*out), std::move(*err));
}

}  // namespace

std::expected<ToolRun, int> collect_tool(pid_t pid, PipeEnds out, PipeEnds err) {
    // Our copies of the write ends must go, or the reads below never see end of file.
    out.write.reset();
    err.write.reset();

    ToolRun run;
    const auto drained = drain(out.read.get(), run.out, err.read.get(), run.err);
    // Closed before the wait: should draining have failed, a tool still writing then ends on a
    // broken pipe instead of blocking on a full one while we wait for it forever.
    out.read.reset();
    err.read.reset();
    const auto status = wait_for(pid);
    if (!drained) return std::unexpected(drained.error());
    if (!status) return std::unexpected(status.error());
    run.wait_status = *status;
    return run;
}

bool ToolRun::succeeded() const {
    return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

std::expected<pid_t, int> spawn_tool(const ToolPath& path, std::string_view program,
                                     const std::vector<std::string>& args,
                                     const posix_spawn_file_actions_t* actions) {
    const std::string name(program);
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(name.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    const SpawnAttributes attributes;
    pid_t pid = 0;
    if (path.folders.empty()) {
        const int error =
            ::posix_spawnp(&pid, name.c_str(), actions, attributes.get(), argv.data(), environ);
        if (error != 0) return std::unexpected(error);
        return pid;
    }
    // The system's own spawn reports a file that is missing or cannot be executed, so the
    // program that starts is the one that was checked: no look-up ahead of the start.
    int last_error = ENOENT;
    for (const auto& folder : path.folders) {
        std::string file = folder;
        file.append("/").append(name);
        const int error =
            ::posix_spawn(&pid, file.c_str(), actions, attributes.get(), argv.data(), environ);
        if (error == 0) return pid;
        if (error != ENOENT && error != ENOTDIR && error != EACCES) return std::unexpected(error);
        if (error != ENOENT && error != ENOTDIR) last_error = error;
    }
    return std::unexpected(last_error);
}

std::expected<ToolRun, int> run_tool(std::string_view program, const std::vector<std::string>& args,
                                     std::string_view input) {
    return run_tool(ToolPath{}, program, args, input);
}

std::expected<ToolRun, int> run_tool(const ToolPath& path, std::string_view program,
                                     const std::vector<std::string>& args, std::string_view input) {
    UniqueFd in;
    if (!input.empty()) {
        auto filled = filled_pipe(input);
        if (!filled) return std::unexpected(filled.error());
        in = std::move(*filled);
    }
    return run_with_input(path, program, args, in.get());
}

std::expected<ToolRun, int> run_tool_reading(const ToolPath& path, std::string_view program,
                                             const std::vector<std::string>& args, int input) {
    return run_with_input(path, program, args, input);
}

std::expected<int, int> wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(errno);
    }
    return status;
}

Result<std::string> command(std::string_view program, const std::vector<std::string>& args,
                            std::string_view input) {
    return command(ToolPath{}, program, args, input);
}

Result<std::string> command(const ToolPath& path, std::string_view program,
                            const std::vector<std::string>& args, std::string_view input) {
    auto run = run_tool(path, program, args, input);
    if (!run)
        return fail("无法运行 " + std::string(program) + ": " + system_error_text(run.error()));
    if (!run->succeeded()) return fail(std::string(program) + " 失败: " + lossy_utf8(run->err));
    if (auto fault = utf8_fault(run->out)) return fail(std::move(*fault));
    return std::move(run->out);
}

}  // namespace vessik::backend
