// The front end's side of a job on Linux: the job's work runs in the privileged helper, started
// through pkexec (or directly, when the front end already runs as root); its lines become the
// job's events and its last line the job's outcome.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backend/write/event.hpp"
#include "core/commands.hpp"
#include "core/helper_protocol.hpp"

namespace vessik::runtime {

// Where the helper is: beside the running program (the app in libexec, and a build tree), else
// in ../libexec/vessik/ from it (vessik-cli in bin/). Canonical, so that polkit recognises it.
std::filesystem::path installed_helper_path();

struct HelperCommand {
    std::filesystem::path helper;
    bool elevate = true;  // start it through pkexec, found on PATH
    // Not owned; when it becomes readable the user wants the job stopped, and the helper is
    // told. The helper's input then stays open behind the request until the helper ends or
    // is told. -1: the job is never stopped, and the input ends behind the request.
    int cancel_fd = -1;
    bool eject = false;  // a job's helper powers the disk down once the job has succeeded
    bool boot_manager_2023 = false;  // mode windows: the 2023 boot manager goes on the stick
};

// Runs one job in the helper and forwards its progress and status; the outcome it reported, or
// the text of how it failed to report one (see helper_outcome). Through pkexec, the status says
// that the system is asking for the password until the helper's first line arrives.
// Writing the request to stop to a helper that has gone raises SIGPIPE: a front end that sets
// `cancel_fd` ignores that signal.
Outcome run_helper_job(const HelperCommand& command, const core::CheckedJob& job,
                       const backend::EventSender& events);
// The same for restoring a stick.
Outcome run_helper_restore(const HelperCommand& command, const core::RestoreRequest& restore,
                           const backend::EventSender& events);
// The same for any request line, with the task and the device path the authentication dialog
// shows (the helper refuses a request that is not that task on that disk).
Outcome run_helper(const HelperCommand& command, const std::string& request, core::HelperTask task,
                   const std::string& device_path, const backend::EventSender& events);

// A raw write in the helper of an image decoded here: the request, then the image's bytes in
// frames on the helper's standard input, while its lines are read. The outcome of each disk in
// the order of `request.devices`; a failure of the source here is the outcome of every disk it
// cut short, and a helper that reports nothing (refused authentication, say) fails them all.
std::vector<Outcome> run_helper_raw(const HelperCommand& command, const core::RawRequest& request,
                                    backend::ImageSource& source,
                                    const backend::StickReporter& report);

// Splits the helper's output into lines, a line cut across reads carried over. `line` gets each
// whole line and returns false to end the reading for good, as does a line longer than
// `max_line`: the helper's protocol has no such lines.
class LineSplitter {
  public:
    static constexpr std::size_t max_line = 1 << 20;

    template <class Line>
    void feed(std::string_view bytes, Line&& line) {
        while (!bytes.empty() && !stopped_) {
            const auto newline = bytes.find('\n');
            const auto piece = bytes.substr(0, newline);
            if (partial_.size() + piece.size() > max_line) {
                stopped_ = true;
                return;
            }
            partial_.append(piece);
            if (newline == std::string_view::npos) return;
            bytes.remove_prefix(newline + 1);
            stopped_ = !line(std::string_view(partial_));
            partial_.clear();
        }
    }

  private:
    std::string partial_;
    bool stopped_ = false;
};

// Follows the protocol of a job's helper: events before the outcome are forwarded, the outcome
// is kept, and anything unreadable ends the reading for good.
class HelperLines {
  public:
    explicit HelperLines(const backend::EventSender& events) : events_(events) {}

    void feed(std::string_view bytes) {
        split_.feed(bytes, [this](std::string_view text) { return line(text); });
    }

    bool any_line() const { return any_line_; }
    const std::optional<Outcome>& outcome() const { return outcome_; }

  private:
    bool line(std::string_view text);  // false: read no further

    const backend::EventSender& events_;
    LineSplitter split_;
    bool any_line_ = false;
    std::optional<Outcome> outcome_;
};

// The job's outcome once the helper has ended with `wait_status`, given what its lines said.
// Before the helper's first line, pkexec's own ends have a text each: a dismissed prompt, no
// authentication agent to ask (told by `pkexec_errors`, what pkexec wrote to standard error,
// which is never shown itself) and a refusal.
Outcome helper_outcome(const HelperLines& lines, int wait_status, bool elevated,
                       std::string_view pkexec_errors = {});

inline constexpr const char* pkexec_missing_text =
    "未找到 pkexec，请先安装（例如 sudo apt install pkexec）";
inline constexpr const char* authorization_cancelled_text = "已取消管理员授权";
inline constexpr const char* no_authentication_agent_text =
    "无法请求管理员授权：没有运行中的身份验证代理（polkit agent）";
inline constexpr const char* authorization_refused_text = "需要管理员权限";

}  // namespace vessik::runtime
