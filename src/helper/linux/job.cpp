// Nothing the front end says is taken on trust: its request passes start_job's decoding and
// checks again, against an inventory taken here, and the writer checks once more. Every
// refusal is an outcome line, so the front end shows the same text it would have shown itself.
#include "helper/linux/job.hpp"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include <mutex>

#include "backend/write/image_writer.hpp"
#include "core/helper_protocol.hpp"
#include "helper/linux/framed_source.hpp"
#include "helper/linux/user_rights.hpp"
#include "runtime/runtime.hpp"

namespace vessik::helper {
namespace {

// A block map of a large image can run to megabytes; nothing else comes near this.
constexpr std::size_t max_request = 96 << 20;

struct RequestLine {
    std::string line;
    std::string rest;  // read past the line: the image's first bytes
};

// Reads `fd` up to the end of the first line (or of the input); nothing when that is more
// than a request ever needs.
std::optional<RequestLine> read_request(int fd) {
    std::string text;
    char buffer[65536];
    for (;;) {
        if (const auto newline = text.find('\n'); newline != std::string::npos)
            return RequestLine{text.substr(0, newline), text.substr(newline + 1)};
        if (text.size() > max_request) return std::nullopt;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return RequestLine{std::move(text), {}};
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

}  // namespace

namespace {

// A raw write of an image the front end decodes and sends: every disk is checked against our
// own inventory, and the announced size against each disk; the copy itself refuses to write
// past a disk's end, whatever arrives.
int run_raw(const backend::Platform& platform, const std::vector<std::string_view>& devices,
            const core::RawRequest& request, int in, std::string rest, int out) {
    if (devices.size() != request.devices.size()) return refuse(out, "确认信息无效");
    std::vector<backend::Disk> targets;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const auto& device = request.devices[i];
        // The authentication dialog named these disks; the job may erase no other.
        if (device.path != devices[i]) return refuse(out, "确认信息无效");
        targets.push_back({device.path, device.name, device.size, false});
    }
    std::optional<backend::BlockMap> map;
    if (request.map) {
        auto parsed = backend::parse_block_map(*request.map);
        if (!parsed) return refuse(out, std::move(parsed.error()));
        if (auto fits = backend::check_map_fits(*parsed, request.size); !fits)
            return refuse(out, std::move(fits.error()));
        map = std::move(*parsed);
    }
    backend::WritePlan plan =
        request.page ? backend::page_plan(request.size) : backend::stream_plan(request.size);
    plan.verify = request.verify;
    plan.map = map ? &*map : nullptr;

    FramedSource source(in, std::move(rest));
    std::mutex lines;
    const auto outcomes = backend::check_and_write_sticks(
        platform, source, targets, plan, [&](const backend::StickEvent& event) {
            const auto line = core::encode_stick_line(targets[event.stick].path, event.report);
            std::lock_guard lock(lines);
            write_line(out, line);
        });
    for (std::size_t i = 0; i < targets.size(); ++i)
        write_line(out, core::encode_stick_outcome(targets[i].path, outcomes[i]));
    write_line(out, core::encode_event(backend::Finished{Outcome{}}));
    return 0;
}

}  // namespace

int run_job(const backend::Platform& platform, const std::vector<std::string_view>& devices,
            uid_t caller, int in, int out) {
    const auto text = read_request(in);
    if (!text) return refuse(out, "确认信息无效");
    auto decoded = core::decode_helper_request(text->line);
    if (!decoded) return refuse(out, std::move(decoded.error()));
    if (auto* raw = std::get_if<core::RawRequest>(&*decoded))
        return run_raw(platform, devices, *raw, in, text->rest, out);
    auto request = std::get<core::StartJob>(std::move(*decoded));
    // A raw image comes decoded, after a raw request: nothing compressed is ever opened here.
    if (const auto mode = backend::parse_mode(request.mode); mode && *mode == backend::Mode::raw)
        return refuse(out, "确认信息无效");
    // The authentication dialog named this disk; the job may erase no other.
    if (devices.size() != 1 || request.device.path != devices.front())
        return refuse(out, "确认信息无效");
    auto checked = core::check_job(runtime::make_local_services(platform), std::move(request));
    if (!checked) return refuse(out, std::move(checked.error()));
    // Opened once, with the caller's rights; from here on the job uses only this open file.
    auto image = open_image_as(caller, checked->image);
    if (!image) return refuse(out, std::move(image.error()));

    auto [sender, receiver] = backend::make_event_channel();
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
