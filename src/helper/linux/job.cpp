// Nothing the front end says is taken on trust: its request passes start_job's decoding and
// checks again, against an inventory taken here, and the writer checks once more. Every
// refusal is an outcome line, so the front end shows the same text it would have shown itself.
#include "helper/linux/job.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <thread>

#include "backend/write/status_texts.hpp"
#include "core/helper_protocol.hpp"
#include "helper/linux/cancel_watch.hpp"
#include "helper/linux/termination.hpp"
#include "helper/linux/user_rights.hpp"
#include "runtime/runtime.hpp"

namespace vessik::helper {
namespace {

constexpr std::size_t max_request = 1 << 16;

struct Request {
    std::string text;
    std::string after;  // what was read beyond it: the start of what the front end says later
};

// Reads the request: `fd` up to its first line feed or its end; nothing when that holds more
// than a request ever needs. The front end keeps the input open after it, to ask for a stop.
std::optional<Request> read_request(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        if (const auto newline = text.find('\n'); newline != std::string::npos)
            return Request{text.substr(0, newline), text.substr(newline + 1)};
        if (text.size() > max_request) return std::nullopt;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return Request{text, {}};
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// A failed write is ignored, as a send to a receiver that is gone: the job goes on.
void write_line(int fd, const std::string& line) {
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

int refuse(int out, std::string text) {
    write_line(out, core::encode_event(backend::Finished{fail(std::move(text))}));
    return 0;
}

// Runs `work` on a thread of its own, writes its events and outcome as lines and watches for
// the front end's request to stop meanwhile. The exit status as run_job's.
int run_work(int in, std::string already_read, int out,
             const std::function<Outcome(const backend::EventSender&)>& work) {
    auto [sender, receiver] = backend::make_event_channel();
    // SIGTERM (a shutdown, an administrator, or the front end's own request below) stops the
    // work between chunks or files; the job then releases what it mounted or attached and ends
    // as failed, with a line that says so, instead of dying with the stick's volume and the
    // image still mounted.
    const TerminationWatch watch([stop = &receiver] { stop->request_stop(); });
    bool finished = false;
    std::thread worker([&, sender = std::move(sender)]() mutable {
        try {
            auto outcome = work(sender);
            sender.send(backend::Finished{std::move(outcome)});
            finished = true;
        } catch (...) {
            // No outcome: the front end reports the abnormal end from our exit status.
        }
    });
    {
        // A request to stop ends the helper as SIGTERM does, with the same clean-up; the
        // front end then reports the stop from our end.
        const CancelWatch cancel(in, std::move(already_read), [] { ::kill(::getpid(), SIGTERM); });
        while (auto event = receiver.receive()) write_line(out, core::encode_event(*event));
        worker.join();
    }
    return finished ? 0 : 1;
}

}  // namespace

int run_job(const backend::Platform& platform, std::string_view device, uid_t caller, int in,
            int out) {
    // The first line tells the front end that authentication is over and the checks begin.
    write_line(out, core::encode_event(backend::Status{backend::status_checking}));
    auto text = read_request(in);
    if (!text) return refuse(out, "确认信息无效");
    if (auto restore = core::decode_restore(text->text)) {
        if (!*restore) return refuse(out, std::move(restore->error()));
        // The authentication dialog named this disk; the restore may erase no other.
        if ((*restore)->target.path != device) return refuse(out, "确认信息无效");
        return run_work(in, std::move(text->after), out, [&](const backend::EventSender& events) {
            return runtime::restore_checked(platform, (*restore)->target, (*restore)->label,
                                            events);
        });
    }
    const bool eject = core::requests_eject(text->text);
    auto request = core::decode_request(text->text);
    if (!request) return refuse(out, std::move(request.error()));
    // The authentication dialog named this disk; the job may erase no other.
    if (request->device.path != device) return refuse(out, "确认信息无效");
    auto checked = core::check_job(runtime::make_local_services(platform), std::move(*request));
    if (!checked) return refuse(out, std::move(checked.error()));

    // Opened once, with the caller's rights; from here on the job uses only this open file.
    auto image = open_image_as(caller, checked->image);
    if (!image) return refuse(out, std::move(image.error()));

    return run_work(in, std::move(text->after), out, [&](const backend::EventSender& events) {
        auto outcome = runtime::write_opened_image(platform, std::move(*image), checked->target,
                                                   checked->mode, events);
        // Only the disk this job wrote, and only once everything reached it.
        if (outcome && eject) {
            if (auto off = platform.power_off(checked->target); !off)
                return Outcome(fail("制作完成，但 U 盘未断电: " + off.error()));
        }
        return outcome;
    });
}

}  // namespace vessik::helper
