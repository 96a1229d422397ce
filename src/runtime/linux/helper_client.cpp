// A job's request goes into a pipe before the helper starts (it is far smaller than a pipe's
// buffer), so nothing has to feed it while its output is read; the pipe stays open for a request
// to stop, which a root helper in a session of its own can be sent no other way. A raw write's
// image is fed by a thread of its own while this one reads the helper's lines; to stop it, the
// feeding stops before the image's end frame and the pipe is closed, which the helper sees at
// once. pkexec's standard error goes into an anonymous file that is read once it has ended: its
// English messages only tell which of its failures it was, and never reach the status. Its
// text-mode password prompt uses the controlling terminal itself, not standard error, so the
// prompt still reaches a terminal user.
#include "runtime/helper_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>
#include <vector>

#include "backend/decode/image_decoder.hpp"
#include "backend/tools/cloexec_pipe.hpp"
#include "backend/tools/filled_pipe.hpp"
#include "backend/tools/process.hpp"
#include "backend/tools/sigpipe_guard.hpp"
#include "backend/tools/spawn_actions.hpp"
#include "backend/util/system_error.hpp"
#include "backend/util/unique_fd.hpp"
#include "backend/write/device_write.hpp"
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

// How a helper that reported no outcome ended; `pkexec_errors`, what pkexec wrote to its
// standard error.
Outcome ended_without_outcome(bool any_line, int wait_status, bool elevated,
                              std::string_view pkexec_errors) {
    if (WIFSIGNALED(wait_status))
        return fail("后台任务异常终止（信号 " + std::to_string(WTERMSIG(wait_status)) + "）");
    const int code = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    // The helper itself never ends with these; before its first line they are pkexec's.
    if (elevated && !any_line) {
        if (code == pkexec_dismissed) return fail(authorization_cancelled_text);
        if (code == pkexec_refused && pkexec_errors.find(pkexec_no_agent) != std::string::npos)
            return fail(no_authentication_agent_text);
        if (code == pkexec_refused) return fail(authorization_refused_text);
    }
    return fail("后台任务异常终止（退出状态 " + std::to_string(code) + "）");
}

struct Spawned {
    pid_t pid;
    UniqueFd out;            // the helper's standard output
    UniqueFd pkexec_errors;  // pkexec's standard error, when elevated
};

// Starts the helper for `task` on `devices` (through pkexec unless told not to) with `in` as its
// standard input; the failure's text names what could not be run. Through pkexec, `events` are told
// that the system is asking for the password: shown until the helper's first line arrives.
template <class Asking>
Result<Spawned> spawn_helper(const HelperCommand& command, core::HelperTask task,
                             const std::vector<std::string>& devices, int in, Asking&& asking) {
    // pkexec would only report a missing helper as a refusal; say what is missing instead.
    if (::access(command.helper.c_str(), X_OK) != 0)
        return fail(cannot_run(command.helper.string(), errno));

    std::vector<std::string> args;
    if (command.elevate) args.push_back("pkexec");
    args.push_back(command.helper.string());
    // The task chooses the authentication dialog's action and its message, which shows the
    // whole command line and so names the disks.
    args.emplace_back(core::helper_task_word(task));
    args.insert(args.end(), devices.begin(), devices.end());
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    auto out = backend::make_cloexec_pipe();
    if (!out) return fail(cannot_run(args.front(), out.error()));
    UniqueFd pkexec_errors;
    if (command.elevate) {
        pkexec_errors = UniqueFd(::memfd_create("pkexec-errors", MFD_CLOEXEC));
        if (!pkexec_errors) return fail(cannot_run(args.front(), errno));
    }
    backend::SpawnActions actions;
    ::posix_spawn_file_actions_adddup2(actions.get(), in, STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.get(), out->write.get(), STDOUT_FILENO);
    if (pkexec_errors)
        ::posix_spawn_file_actions_adddup2(actions.get(), pkexec_errors.get(), STDERR_FILENO);
    if (command.elevate) asking();
    pid_t pid = 0;
    const int spawn_error =
        ::posix_spawnp(&pid, argv[0], actions.get(), nullptr, argv.data(), environ);
    if (spawn_error == ENOENT && command.elevate) return fail(pkexec_missing_text);
    if (spawn_error != 0) return fail(cannot_run(args.front(), spawn_error));
    return Spawned{pid, std::move(out->read), std::move(pkexec_errors)};
}

// Hands everything the helper writes to `feed`, until it closes its output. `wait` runs before
// each read and returns true when it has handled something else (a stop) instead: wait again.
template <class Feed, class Wait>
void read_lines(int fd, Feed&& feed, Wait&& wait) {
    std::array<char, 65536> buffer;
    for (;;) {
        if (wait()) continue;
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;  // end of file, or a pipe we can no longer read: the helper's end decides
    }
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

bool HelperLines::line(std::string_view text) {
    any_line_ = true;
    auto event = core::decode_event(text);
    if (!event) return false;
    if (auto* finished = std::get_if<backend::Finished>(&*event)) {
        outcome_ = std::move(finished->outcome);
        return false;
    }
    events_.send(std::move(*event));
    return true;
}

Outcome helper_outcome(const HelperLines& lines, int wait_status, bool elevated,
                       std::string_view pkexec_errors) {
    if (const auto& finished = lines.outcome()) return *finished;
    return ended_without_outcome(lines.any_line(), wait_status, elevated, pkexec_errors);
}

Outcome run_helper_job(const HelperCommand& command, const core::CheckedJob& job,
                       const backend::EventSender& events) {
    const auto request = core::encode_request(job, command.eject, command.boot_manager_2023);
    if (!request) return fail(request.error());
    const auto task =
        command.eject ? core::HelperTask::write_and_power_off : core::HelperTask::write;
    return run_helper(command, *request, task, job.target.path, events);
}

Outcome run_helper_restore(const HelperCommand& command, const core::RestoreRequest& restore,
                           const backend::EventSender& events) {
    return run_helper(command, core::encode_restore(restore), core::HelperTask::restore,
                      restore.target.path, events);
}

Outcome run_helper(const HelperCommand& command, const std::string& request, core::HelperTask task,
                   const std::string& device_path, const backend::EventSender& events) {
    auto in = backend::filled_open_pipe(request);
    if (!in)
        return fail(cannot_run(command.elevate ? "pkexec" : command.helper.string(), in.error()));
    auto spawned = spawn_helper(command, task, {device_path}, in->read.get(),
                                [&] { events.send(backend::Status{backend::status_authorizing}); });
    if (!spawned) return fail(spawned.error());
    in->read.reset();
    // Without a way to be stopped, the helper's input ends behind the request, as it always has.
    if (command.cancel_fd < 0) in->write.reset();

    HelperLines lines(events);
    read_lines(
        spawned->out.get(), [&](std::string_view bytes) { lines.feed(bytes); },
        [&] {
            return wait_for_output_or_cancel(spawned->out.get(), in->write, command.cancel_fd);
        });
    spawned->out.reset();
    const auto status = backend::wait_for(spawned->pid);
    if (!status) return fail("后台任务异常终止: " + backend::system_error_text(status.error()));
    return helper_outcome(lines, *status, command.elevate, read_back(spawned->pkexec_errors));
}

namespace {

// Whether the user asked for a stop (`cancel_fd` readable) before the pipe could take more.
bool cancelled_before_writable(int pipe, int cancel_fd) {
    if (cancel_fd < 0) return false;
    pollfd fds[2] = {{pipe, POLLOUT, 0}, {cancel_fd, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0)
        if (errno != EINTR) return false;
    return fds[1].revents != 0;
}

// After the end frame: waits until the helper has gone (its end of `pipe` closed) or a stop is
// asked for on `cancel_fd`. The helper takes a closed input before its job has ended as the
// front end gone, and stops, so the pipe stays open for as long as the job may need its input.
void hold_until_gone_or_cancelled(int pipe, int cancel_fd) {
    pollfd fds[2] = {{pipe, 0, 0}, {cancel_fd, POLLIN, 0}};
    while (::poll(fds, cancel_fd < 0 ? 1 : 2, -1) < 0)
        if (errno != EINTR) return;
}

// Sends the request line, then the source's bytes in frames, then the end frame; on a failure
// of the source, or a stop asked for on `cancel_fd`, the pipe is closed without the end frame,
// so the helper knows the image is incomplete and stops every disk before its next chunk. A
// helper that has gone (every disk failed) ends the feeding quietly, with EPIPE, not SIGPIPE.
std::optional<std::string> feed_helper(UniqueFd pipe, const std::string& line,
                                       backend::ImageSource& source, int cancel_fd) {
    const backend::SigpipeGuard quiet(pipe.get());
    std::optional<std::string> error;
    const auto frame_bytes = std::size_t{1} << 20;
    std::vector<char> buffer(4 + frame_bytes);
    if (backend::write_all(pipe.get(), line.data(), line.size())) {
        for (;;) {
            auto n = backend::read_full(source, buffer.data() + 4, frame_bytes);
            if (!n) {
                error = std::move(n.error());
                break;
            }
            const auto header = core::frame_header(static_cast<std::uint32_t>(*n));
            std::copy(header.begin(), header.end(), buffer.begin());
            // A stop ends the image before its end frame: the helper leaves every disk as far
            // as it got and reports none as written.
            if (cancelled_before_writable(pipe.get(), cancel_fd)) break;
            if (!backend::write_all(pipe.get(), buffer.data(), 4 + *n)) break;
            if (*n == 0) {
                hold_until_gone_or_cancelled(pipe.get(), cancel_fd);
                break;
            }
        }
    }
    pipe.reset();
    return error;
}

}  // namespace

std::vector<Outcome> run_helper_raw(const HelperCommand& command, const core::RawRequest& request,
                                    backend::ImageSource& source,
                                    const backend::StickReporter& report) {
    const std::size_t count = request.devices.size();
    const auto all = [count](const std::string& text) {
        return std::vector<Outcome>(count, Outcome{fail(text)});
    };
    const auto line = core::encode_raw_request(request);
    if (!line) return all(line.error());
    std::vector<std::string> devices;
    devices.reserve(count);
    for (const auto& device : request.devices) devices.push_back(device.path);

    auto in = backend::make_cloexec_pipe();
    if (!in)
        return all(cannot_run(command.elevate ? "pkexec" : command.helper.string(), in.error()));
    // A pipe as large as a chunk lets the decoding here run a chunk ahead of the disks.
    (void)::fcntl(in->write.get(), F_SETPIPE_SZ, 1 << 20);
    // Every disk's line says that the system is asking for the password, until the helper's
    // first line.
    const auto task =
        request.eject ? core::HelperTask::write_and_power_off : core::HelperTask::write;
    auto spawned = spawn_helper(command, task, devices, in->read.get(), [&] {
        for (std::size_t i = 0; i < count; ++i)
            report({i, backend::Status{backend::status_authorizing}});
    });
    if (!spawned) return all(spawned.error());
    in->read.reset();

    std::optional<std::string> source_error;
    std::thread feeder([&, pipe = std::move(in->write)]() mutable {
        try {
            source_error = feed_helper(std::move(pipe), *line, source, command.cancel_fd);
        } catch (...) {
            source_error = "内存不足，无法继续写入";
        }
    });

    std::vector<std::optional<Outcome>> outcomes(count);
    std::optional<Outcome> job_outcome;
    bool any_line = false;
    // Each line is a disk's report or outcome, or the job's event; false: read no further.
    const auto on_line = [&](std::string_view text) {
        any_line = true;
        auto decoded = core::decode_stick_line(text);
        if (!decoded) return false;
        if (auto* event = std::get_if<backend::Event>(&*decoded)) {
            auto* finished = std::get_if<backend::Finished>(event);
            if (finished) job_outcome = std::move(finished->outcome);
            return !finished;
        }
        auto& stick = std::get<core::StickLine>(*decoded);
        const auto found = std::find(devices.begin(), devices.end(), stick.device);
        if (found == devices.end()) return true;
        const auto index = static_cast<std::size_t>(found - devices.begin());
        if (auto* outcome = std::get_if<Outcome>(&stick.what))
            outcomes[index] = std::move(*outcome);
        else
            report({index, std::get<backend::StickReport>(stick.what)});
        return true;
    };
    LineSplitter lines;
    read_lines(
        spawned->out.get(), [&](std::string_view bytes) { lines.feed(bytes, on_line); },
        [] { return false; });
    spawned->out.reset();
    feeder.join();
    const auto status = backend::wait_for(spawned->pid);

    Outcome ended = job_outcome ? *job_outcome : Outcome{};
    if (!job_outcome)
        ended = status ? ended_without_outcome(any_line, *status, command.elevate,
                                               read_back(spawned->pkexec_errors))
                       : fail("后台任务异常终止: " + backend::system_error_text(status.error()));
    std::vector<Outcome> result;
    for (auto& outcome : outcomes) {
        // A disk cut short because the image stopped coming ends with why it stopped.
        if (source_error &&
            (!outcome || (!*outcome && outcome->error() == core::interrupted_image_text)))
            result.push_back(fail(*source_error));
        else if (outcome)
            result.push_back(std::move(*outcome));
        else
            result.push_back(ended ? Outcome{fail("后台任务异常终止")} : ended);
    }
    return result;
}

}  // namespace vessik::runtime
