// The request goes into a pipe before the helper starts (it is far smaller than a pipe's
// The request goes into a pipe before the helper starts (it is far smaller than a pipe's
// buffer), so nothing has to feed it while its output is read; the pipe stays open for a request
// to stop, which a root helper in a session of its own can be sent no other way. pkexec's
// standard error goes into an anonymous file that is read once it has ended: its English
// messages only tell which of its failures it was, and never reach the status. Its text-mode
// password prompt uses the controlling terminal itself, not standard error, so the prompt still
// reaches a terminal user.
#include "runtime/helper_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "backend/tools/cloexec_pipe.hpp"
#include "backend/tools/filled_pipe.hpp"
#include "backend/tools/process.hpp"
#include "backend/tools/spawn_actions.hpp"
#include "backend/util/system_error.hpp"
#include "backend/util/unique_fd.hpp"
#include "backend/write/status_texts.hpp"
#include "core/helper_protocol.hpp"

extern char** environ;

namespace vessik::runtime {
namespace {

namespace fs = std::filesystem;
using backend::UniqueFd;

// pkexec's own exit statuses: the user dismissed the dialog, or was not authorised (or could
// not be asked).
constexpr int pkexec_dismissed = 126;
constexpr int pkexec_refused = 127;
// How pkexec says that nobody can be asked for the password (no polkit agent in the session).
constexpr std::string_view pkexec_no_agent = "No authentication agent found";
constexpr std::size_t max_pkexec_errors = 4096;

std::string cannot_run(const std::string& program, int error) {
    return "无法运行 " + program + ": " + backend::system_error_text(error);
}

// The start of what was written to the anonymous file `fd`.
std::string read_back(const UniqueFd& fd) {
    std::string text(max_pkexec_errors, '\0');
    const ssize_t n = fd ? ::pread(fd.get(), text.data(), text.size(), 0) : -1;
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
}

// Waits until the helper's output can be read. When `cancel_fd` becomes readable first, the
// helper is asked to stop and its input is closed: true, wait again (for its last lines).
bool wait_for_output_or_cancel(int output, UniqueFd& to_helper, int cancel_fd) {
    if (cancel_fd < 0 || !to_helper) return false;
    pollfd fds[2] = {{output, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0)
        if (errno != EINTR) return false;
    if (fds[0].revents != 0 || fds[1].revents == 0) return false;
    // The line is far smaller than the pipe: it never blocks. A helper already gone cannot read
    // it, and its end is then reported as usual.
    const auto line = core::cancel_line();
    while (::write(to_helper.get(), line.data(), line.size()) < 0 && errno == EINTR) {
    }
    to_helper.reset();
    return true;
}

}  // namespace

fs::path installed_helper_path() {
    std::error_code error;
    const auto self = fs::read_symlink("/proc/self/exe", error);
    const auto dir = self.parent_path();
    const std::array candidates{dir / "vessik-helper", dir / "../libexec/vessik/vessik-helper"};
    for (const auto& candidate : candidates)
        if (fs::is_regular_file(candidate, error)) return fs::weakly_canonical(candidate, error);
    return fs::weakly_canonical(candidates.back(), error);
}

void HelperLines::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto newline = bytes.find('\n');
        const auto piece = bytes.substr(0, newline);
        if (!stopped_) {
            if (partial_.size() + piece.size() > max_line)
                stopped_ = true;
            else
                partial_.append(piece);
        }
        if (newline == std::string_view::npos) return;
        bytes.remove_prefix(newline + 1);
        if (!stopped_) line(partial_);
        partial_.clear();
    }
}

void HelperLines::line(std::string_view text) {
    any_line_ = true;
    auto event = core::decode_event(text);
    if (!event) {
        stopped_ = true;
        return;
    }
    if (auto* finished = std::get_if<backend::Finished>(&*event)) {
        outcome_ = std::move(finished->outcome);
        stopped_ = true;
        return;
    }
    events_.send(std::move(*event));
}

Outcome helper_outcome(const HelperLines& lines, int wait_status, bool elevated,
                       std::string_view pkexec_errors) {
    if (const auto& finished = lines.outcome()) return *finished;
    if (WIFSIGNALED(wait_status))
        return fail("后台任务异常终止（信号 " + std::to_string(WTERMSIG(wait_status)) + "）");
    const int code = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    // The helper itself never ends with these; before its first line they are pkexec's.
    if (elevated && !lines.any_line()) {
        if (code == pkexec_dismissed) return fail(authorization_cancelled_text);
        if (code == pkexec_refused && pkexec_errors.find(pkexec_no_agent) != std::string::npos)
            return fail(no_authentication_agent_text);
        if (code == pkexec_refused) return fail(authorization_refused_text);
    }
    return fail("后台任务异常终止（退出状态 " + std::to_string(code) + "）");
}

Outcome run_helper_job(const HelperCommand& command, const core::CheckedJob& job,
                       const backend::EventSender& events) {
    const auto request = core::encode_request(job, command.eject);
    if (!request) return fail(request.error());
    return run_helper(command, *request, job.target.path, events);
}

Outcome run_helper_restore(const HelperCommand& command, const core::RestoreRequest& restore,
                           const backend::EventSender& events) {
    return run_helper(command, core::encode_restore(restore), restore.target.path, events);
}

Outcome run_helper(const HelperCommand& command, const std::string& request,
                   const std::string& device_path, const backend::EventSender& events) {
    // pkexec would only report a missing helper as a refusal; say what is missing instead.
    if (::access(command.helper.c_str(), X_OK) != 0)
        return fail(cannot_run(command.helper.string(), errno));

    std::vector<std::string> args;
    if (command.elevate) args.push_back("pkexec");
    args.push_back(command.helper.string());
    args.push_back(device_path);  // shown in the authentication dialog
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    auto in = backend::filled_open_pipe(request);
    if (!in) return fail(cannot_run(args.front(), in.error()));
    auto out = backend::make_cloexec_pipe();
    if (!out) return fail(cannot_run(args.front(), out.error()));
    UniqueFd pkexec_errors;
    if (command.elevate) {
        pkexec_errors = UniqueFd(::memfd_create("pkexec-errors", MFD_CLOEXEC));
        if (!pkexec_errors) return fail(cannot_run(args.front(), errno));
    }
    backend::SpawnActions actions;
    ::posix_spawn_file_actions_adddup2(actions.get(), in->read.get(), STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.get(), out->write.get(), STDOUT_FILENO);
    if (pkexec_errors)
        ::posix_spawn_file_actions_adddup2(actions.get(), pkexec_errors.get(), STDERR_FILENO);
    // Shown until the helper's first line: pkexec may be waiting for the password.
    if (command.elevate) events.send(backend::Status{backend::status_authorizing});
    pid_t pid = 0;
    const int spawn_error =
        ::posix_spawnp(&pid, argv[0], actions.get(), nullptr, argv.data(), environ);
    if (spawn_error == ENOENT && command.elevate) return fail(pkexec_missing_text);
    if (spawn_error != 0) return fail(cannot_run(args.front(), spawn_error));
    in->read.reset();
    out->write.reset();
    // Without a way to be stopped, the helper's input ends behind the request, as it always has.
    if (command.cancel_fd < 0) in->write.reset();

    HelperLines lines(events);
    std::array<char, 65536> buffer;
    for (;;) {
        if (wait_for_output_or_cancel(out->read.get(), in->write, command.cancel_fd)) continue;
        const ssize_t n = ::read(out->read.get(), buffer.data(), buffer.size());
        if (n > 0) {
            lines.feed({buffer.data(), static_cast<std::size_t>(n)});
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;  // end of file, or a pipe we can no longer read: the helper's end decides
    }
    out->read.reset();
    const auto status = backend::wait_for(pid);
    if (!status) return fail("后台任务异常终止: " + backend::system_error_text(status.error()));
    return helper_outcome(lines, *status, command.elevate, read_back(pkexec_errors));
}

}  // namespace vessik::runtime
