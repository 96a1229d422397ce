// With -stdoutpipe, authopen's standard output must be a socket: the descriptor travels as
// SCM_RIGHTS ancillary data with one byte of ordinary data. Its exit status says whether the
// user allowed the open; a descriptor that arrives with a failing status is closed unused. With
// -extauth authopen reads one AuthorizationExternalForm from its standard input before anything
// else: a pipe that already holds it, closed behind it, so nobody has to feed authopen.
#include "backend/macos/authopen.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "backend/tools/cloexec_pipe.hpp"
#include "backend/tools/filled_pipe.hpp"
#include "backend/tools/process.hpp"
#include "backend/tools/spawn_actions.hpp"

namespace vessik::backend::macos {

std::expected<UniqueFd, int> authopen(const ToolPath& tools, const std::string& path, Access access,
                                      const JobAuthorization* authorization) {
    // No tool another thread starts meanwhile may hold our end: our receive would then wait for
    // that tool, not for authopen.
    auto pair = make_cloexec_socket_pair();
    if (!pair) return std::unexpected(pair.error());
    UniqueFd ours = std::move(pair->read), theirs = std::move(pair->write);

    UniqueFd input;
    if (authorization) {
        const auto& form = authorization->external_form();
        auto filled = filled_pipe({reinterpret_cast<const char*>(form.data()), form.size()});
        if (!filled) return std::unexpected(filled.error());
        input = std::move(*filled);
    }

    SpawnActions actions;
    if (input)
        ::posix_spawn_file_actions_adddup2(actions.get(), input.get(), STDIN_FILENO);
    else
        ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), theirs.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{"-stdoutpipe"};
    if (authorization) args.push_back("-extauth");
    if (access == Access::read_write) args.insert(args.end(), {"-o", std::to_string(O_RDWR)});
    args.push_back(path);
    const auto pid = spawn_tool(tools, "authopen", args, actions.get());
    if (!pid) return std::unexpected(pid.error());
    // Only the child may hold the other end, or the receive below never sees it end.
    theirs.reset();
    input.reset();

    UniqueFd received = receive_cloexec_descriptor(ours.get());
    ours.reset();
    const auto status = wait_for(*pid);
    if (!status) return std::unexpected(status.error());
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0 || !received)
        return std::unexpected(EACCES);
    return received;
}

}  // namespace vessik::backend::macos
