// Nothing the front end says is taken on trust: its request passes start_job's decoding and
// checks again, against an inventory taken here, and the writer checks once more. Every
// refusal is an outcome line, so the front end shows the same text it would have shown itself.
#include "helper/linux/job.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include <atomic>
#include <mutex>

#include "backend/linux/linux_mount_space.hpp"
#include "backend/platform/temporary_directory.hpp"
#include "backend/write/image_writer.hpp"
#include "backend/write/status_texts.hpp"
#include "core/helper_protocol.hpp"
#include "helper/linux/cancel_watch.hpp"
#include "helper/linux/framed_source.hpp"
#include "helper/linux/hangup_watch.hpp"
#include "helper/linux/termination.hpp"
#include "helper/linux/user_rights.hpp"
#include "runtime/runtime.hpp"

namespace vessik::helper {
namespace {

struct Request {
    std::string text;
    std::string after;  // what was read beyond it: the start of what the front end says later
};

// Reads the request: `fd` up to its first line feed or its end; nothing when the line is longer
// than a request ever is, found out before any of it is parsed. Each read's bytes are searched
// once. The front end keeps the input open after it, to ask for a stop.
std::optional<Request> read_request(int fd) {
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) {
            if (text.size() > core::max_request_line) return std::nullopt;
            return Request{std::move(text), {}};
        }
        const std::size_t searched = text.size();
        text.append(buffer, static_cast<std::size_t>(n));
        if (const auto newline = text.find('\n', searched); newline != std::string::npos) {
            if (newline > core::max_request_line) return std::nullopt;
            return Request{text.substr(0, newline), text.substr(newline + 1)};
        }
        if (text.size() > core::max_request_line) return std::nullopt;
    }
}

// The `length` bytes that follow the request (a block map's text), from what was read with
// the request first; `after` keeps what was read beyond them. Nothing when the input ends
// before.
std::optional<std::string> read_exactly(int fd, std::string& after, std::size_t length) {
    std::string text = std::move(after);
    after.clear();
    if (text.size() > length) {
        after = text.substr(length);
        text.resize(length);
    }
    const std::size_t start = text.size();
    text.resize(length);
    for (std::size_t got = start; got < length;) {
        const ssize_t n = ::read(fd, text.data() + got, length - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    return text;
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

namespace {

// Moves the job into its own mount namespace, keeping the paths it still uses by name there: the
// image's (its checks resolve it again), the temporary directory and the tools' folders. The
// temporary directory then is the private folder, where the job's mount directories go.
Outcome enter_job_mounts(const std::string& image) {
    std::vector<std::filesystem::path> keep{image, backend::temporary_directory()};
    std::error_code error;
    if (auto canonical = std::filesystem::weakly_canonical(image, error); !error)
        keep.push_back(std::move(canonical));
    for (const char* path = ::getenv("PATH"); path && *path;) {
        const char* end = std::strchr(path, ':');
        keep.emplace_back(end ? std::string(path, end) : std::string(path));
        path = end ? end + 1 : nullptr;
    }
    if (auto entered = backend::linux_os::enter_private_mounts(keep); !entered) return entered;
    ::setenv("TMPDIR", backend::linux_os::private_mount_folder, 1);
    return {};
}

// A raw write of an image the front end decodes and sends: every disk is checked against our
// own inventory, and the announced size against each disk; the copy itself refuses to write
// past a disk's end, whatever arrives.
int run_raw(const backend::Platform& platform, const std::vector<std::string_view>& devices,
            core::RawRequest request, int in, std::string rest, int out) {
    if (devices.size() != request.devices.size()) return refuse(out, "确认信息无效");
    std::vector<backend::Disk> targets;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const auto& device = request.devices[i];
        // The authentication dialog named these disks; the job may erase no other.
        if (device.path != devices[i]) return refuse(out, "确认信息无效");
        targets.push_back({device.path, device.name, device.size, false});
    }
    // Taken before the write, while each stick is the one the checks saw: eject powers down
    // these very disks.
    std::vector<backend::HeldDisk> held;
    if (request.eject)
        for (const auto& target : targets) {
            auto taken = platform.hold_disk(target);
            if (!taken) return refuse(out, std::move(taken.error()));
            held.push_back(std::move(*taken));
        }
    std::optional<backend::BlockMap> map;
    if (request.map_bytes) {
        // Never more than a map file may hold, whatever is announced.
        if (*request.map_bytes > backend::max_block_map_bytes) return refuse(out, "确认信息无效");
        request.map = read_exactly(in, rest, static_cast<std::size_t>(*request.map_bytes));
        if (!request.map) return refuse(out, std::string(core::interrupted_image_text));
    }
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
    // The input carries the image, so no request to stop can come on it: the front end stops a
    // job by closing it before the end frame, and the job cannot outlive the front end. SIGTERM
    // stops it as any other job. Either way each disk ends before its next chunk, as far as it
    // got, and the disks are closed and their locks released before the outcome lines.
    std::atomic<const char*> stop_reason = nullptr;
    const auto stop_with = [&stop_reason](const char* why) {
        const char* none = nullptr;
        stop_reason.compare_exchange_strong(none, why);
    };
    plan.stopped = [&stop_reason]() -> std::optional<std::string_view> {
        if (const char* why = stop_reason.load()) return why;
        return std::nullopt;
    };
    const TerminationWatch terminate([&] { stop_with(backend::stopped_text); });
    const HangupWatch hangup(in, [&] { stop_with(core::interrupted_image_text.data()); });

    FramedSource source(in, std::move(rest), request.size);
    std::mutex lines;
    auto outcomes = backend::check_and_write_sticks(
        platform, source, targets, plan, [&](const backend::StickEvent& event) {
            const auto line = core::encode_stick_line(targets[event.stick].path, event.report);
            std::lock_guard lock(lines);
            write_line(out, line);
        });
    if (request.eject) runtime::power_off_written(platform, targets, held, outcomes);
    for (std::size_t i = 0; i < targets.size(); ++i)
        write_line(out, core::encode_stick_outcome(targets[i].path, outcomes[i]));
    write_line(out, core::encode_event(backend::Finished{Outcome{}}));
    return 0;
}

}  // namespace

int run_job(const backend::Platform& platform, core::HelperTask task,
            const std::vector<std::string_view>& devices, uid_t caller, int in, int out) {
    // The first line tells the front end that authentication is over and the checks begin.
    write_line(out, core::encode_event(backend::Status{backend::status_checking}));
    auto text = read_request(in);
    if (!text) return refuse(out, "确认信息无效");
    if (auto restore = core::decode_restore(text->text)) {
        if (!*restore) return refuse(out, std::move(restore->error()));
        // The authentication dialog named this disk; the restore may erase no other.
        if (task != core::HelperTask::restore || devices.size() != 1 ||
            (*restore)->target.path != devices.front())
            return refuse(out, "确认信息无效");
        return run_work(in, std::move(text->after), out, [&](const backend::EventSender& events) {
            return runtime::restore_checked(platform, (*restore)->target, (*restore)->label,
                                            events);
        });
    }
    const bool eject = core::requests_eject(text->text);
    const auto boot_manager_2023 = core::requests_boot_manager_2023(text->text);
    if (!boot_manager_2023) return refuse(out, boot_manager_2023.error());
    auto decoded = core::decode_helper_request(text->text);
    if (!decoded) return refuse(out, std::move(decoded.error()));
    // The dialog said whether the disks are powered down after the write.
    const auto asked = [task](bool power_off) {
        return task ==
               (power_off ? core::HelperTask::write_and_power_off : core::HelperTask::write);
    };
    if (auto* raw = std::get_if<core::RawRequest>(&*decoded)) {
        if (!asked(raw->eject)) return refuse(out, "确认信息无效");
        return run_raw(platform, devices, std::move(*raw), in, std::move(text->after), out);
    }
    auto request = std::get<core::StartJob>(std::move(*decoded));
    // A raw image comes decoded, after a raw request: nothing compressed is ever opened here.
    if (const auto mode = backend::parse_mode(request.mode); mode && *mode == backend::Mode::raw)
        return refuse(out, "确认信息无效");
    // The authentication dialog named this disk; the job may erase no other.
    if (!asked(eject) || devices.size() != 1 || request.device.path != devices.front())
        return refuse(out, "确认信息无效");
    auto checked = core::check_job(runtime::make_local_services(platform), std::move(request));
    if (!checked) return refuse(out, std::move(checked.error()));
    // Opened once, with the caller's rights; from here on the job uses only this open file.
    auto image = open_image_as(caller, checked->image);
    if (!image) return refuse(out, std::move(image.error()));
    // The image and the stick's volume are mounted where nobody else sees, enters or holds them
    // (see linux_mount_space.hpp); the process still has one thread here, as moving needs.
    if (auto moved = enter_job_mounts(image->path()); !moved)
        return refuse(out, std::move(moved.error()));
    // Taken now, while the stick is the one the checks saw: eject powers down this very disk.
    std::optional<backend::HeldDisk> held;
    if (eject) {
        auto taken = platform.hold_disk(checked->target);
        if (!taken) return refuse(out, std::move(taken.error()));
        held = std::move(*taken);
    }

    return run_work(in, std::move(text->after), out, [&](const backend::EventSender& events) {
        auto outcome = runtime::write_opened_image(platform, std::move(*image), checked->target,
                                                   checked->mode, events, *boot_manager_2023);
        // Only the disk this job wrote, and only once everything reached it.
        if (outcome && eject) {
            if (auto off = platform.power_off(checked->target, *held); !off)
                return Outcome(fail("制作完成，但 U 盘未断电: " + off.error()));
        }
        return outcome;
    });
}

}  // namespace vessik::helper
