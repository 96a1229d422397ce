// plutil gets the property list on standard input and answers on standard output; its
// complaints go straight to our standard error. Input is fed and output drained in one poll
// loop, so a large list cannot deadlock the two pipes. SIGPIPE is kept off the feeding pipe:
// a plutil that exits early must become an error text, not end the process.
// Once feeding it has failed, its answer is of no use: it is killed and reaped, so that a tool
// that stopped reading but lives on cannot hold the caller (an inventory, a job) for good.
#include "backend/tools/plist_json.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "backend/tools/cloexec_pipe.hpp"
#include "backend/tools/process.hpp"
#include "backend/tools/sigpipe_guard.hpp"
#include "backend/util/system_error.hpp"
#include "backend/util/unique_fd.hpp"
#include "backend/util/utf8.hpp"

namespace vessik::backend {
namespace {

struct Spawned {
    pid_t pid;
    UniqueFd input;
    UniqueFd output;
};

Result<Spawned> start_plutil(const ToolPath& path) {
    auto in = make_cloexec_pipe();
    if (!in) return fail("无法打开 plutil 输入");
    UniqueFd in_read = std::move(in->read), in_write = std::move(in->write);
    // Our end never blocks: a tool that answers before it has read all of its input must not
    // leave us stuck in a write while it waits for us to read.
    ::fcntl(in_write.get(), F_SETFL, O_NONBLOCK);
    auto out = make_cloexec_pipe();
    if (!out) return fail(system_error_text(out.error()));
    UniqueFd out_read = std::move(out->read), out_write = std::move(out->write);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in_read.get(), STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
    const auto spawned = spawn_tool(path, "plutil", {"-convert", "json", "-o", "-", "-"}, &actions);
    ::posix_spawn_file_actions_destroy(&actions);
    if (!spawned) return fail(system_error_text(spawned.error()));
    return Spawned{*spawned, std::move(in_write), std::move(out_read)};
}

// Feeds `input` to the tool and collects its output. Fails with the errno of a failed write or
// poll; the caller then closes both pipes.
std::expected<void, int> exchange(Spawned& tool, std::string_view input, std::string& output) {
    std::array<pollfd, 2> fds{{{tool.output.get(), POLLIN, 0}, {tool.input.get(), POLLOUT, 0}}};
    if (input.empty()) {
        tool.input.reset();
        fds[1].fd = -1;
    }
    std::array<char, 65536> buffer;
    // Until the output has ended and the input is either all written or refused: a tool that
    // exits without reading all of it must end in the write error, however the two race.
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (fds[1].fd >= 0 && fds[1].revents != 0) {
            const ssize_t n = ::write(tool.input.get(), input.data(), input.size());
            if (n < 0 && errno != EINTR && errno != EAGAIN) return std::unexpected(errno);
            if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
            if (input.empty()) {
                tool.input.reset();  // end of input for the tool
                fds[1].fd = -1;
            }
        }
        if (fds[0].revents != 0) {
            const ssize_t n = ::read(fds[0].fd, buffer.data(), buffer.size());
            if (n > 0) {
                output.append(buffer.data(), static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[0].fd = -1;
            }
        }
    }
    return {};
}

}  // namespace

Result<nlohmann::json> plist_json(std::string_view plist) {
    return plist_json(ToolPath{}, plist);
}

Result<nlohmann::json> plist_json(const ToolPath& path, std::string_view plist) {
    auto tool = start_plutil(path);
    if (!tool) return fail(tool.error());
    const SigpipeGuard no_sigpipe(tool->input.get());

    std::string output;
    const auto exchanged = exchange(*tool, plist, output);
    tool->input.reset();
    tool->output.reset();
    if (!exchanged) {
        // SIGKILL cannot be caught or ignored, so the wait that reaps it is over at once.
        ::kill(tool->pid, SIGKILL);
        (void)wait_for(tool->pid);
        return fail(system_error_text(exchanged.error()));
    }
    const auto status = wait_for(tool->pid);  // reaped on every path: no zombie is left
    if (!status) return fail(system_error_text(status.error()));
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return fail("无法解析 plist");

    try {
        return nlohmann::json::parse(output);
    } catch (const nlohmann::json::exception& error) {  // also a number too large for a double
        // The reader quotes the bytes it choked on, which need not be UTF-8; the text is for
        // the user and must be text.
        return fail(lossy_utf8(error.what()));
    }
}

}  // namespace vessik::backend
