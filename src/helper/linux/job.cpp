// Nothing the front end says is taken on trust: its request passes start_job's decoding and
// checks again, against an inventory taken here, and the writer checks once more. Every
// refusal is an outcome line, so the front end shows the same text it would have shown itself.
#include "helper/linux/job.hpp"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include "backend/write/status_texts.hpp"
#include "core/helper_protocol.hpp"
#include "helper/linux/termination.hpp"
#include "helper/linux/user_rights.hpp"
#include "runtime/runtime.hpp"

namespace vessik::helper {
namespace {

constexpr std::size_t max_request = 1 << 16;

// Reads `fd` to its end; nothing when it holds more than a request ever needs.
std::optional<std::string> read_request(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > max_request) return std::nullopt;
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

}  // namespace

int run_job(const backend::Platform& platform, std::string_view device, uid_t caller, int in,
            int out) {
    // The first line tells the front end that authentication is over and the checks begin.
    write_line(out, core::encode_event(backend::Status{backend::status_checking}));
    const auto text = read_request(in);
    if (!text) return refuse(out, "确认信息无效");
    auto request = core::decode_request(*text);
    if (!request) return refuse(out, std::move(request.error()));
    // The authentication dialog named this disk; the job may erase no other.
    if (request->device.path != device) return refuse(out, "确认信息无效");
    auto checked = core::check_job(runtime::make_local_services(platform), std::move(*request));
    if (!checked) return refuse(out, std::move(checked.error()));

    // Opened once, with the caller's rights; from here on the job uses only this open file.
    auto image = open_image_as(caller, checked->image);
    if (!image) return refuse(out, std::move(image.error()));

    auto [sender, receiver] = backend::make_event_channel();
    // SIGTERM (a shutdown, an administrator) stops the work between chunks or files; the
    // job then releases what it mounted or attached and ends as failed, with a line that says
    // so, instead of dying with the stick's volume and the image still mounted.
    const TerminationWatch watch([stop = &receiver] { stop->request_stop(); });
    bool finished = false;
    std::thread worker([&, sender = std::move(sender)]() mutable {
        try {
            auto outcome = runtime::write_opened_image(platform, std::move(*image), checked->target,
                                                       checked->mode, sender);
            sender.send(backend::Finished{std::move(outcome)});
            finished = true;
        } catch (...) {
            // No outcome: the front end reports the abnormal end from our exit status.
        }
    });
    while (auto event = receiver.receive()) write_line(out, core::encode_event(*event));
    worker.join();
    return finished ? 0 : 1;
}

}  // namespace vessik::helper
