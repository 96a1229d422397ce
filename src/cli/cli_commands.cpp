// invoke, list, write and restore. write in mode raw runs the streaming writer here where it
// may (compressed images, verification, byte counts); otherwise it sends start_job exactly as
// the page's erase button does and follows the job by polling. After a job the terminal says
// what the stick holds and whether it may be pulled out.
#include "cli/cli_commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "backend/decode/image_format.hpp"
#include "backend/write/image_stream.hpp"
#include "cli/cli_texts.hpp"
#include "cli/request.hpp"
#include "cli/write_view.hpp"
#include "core/english_texts.hpp"
#include "core/job.hpp"
#include "runtime/runtime.hpp"

namespace vessik::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string gib(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1u << 30));
    return text;
}

// The listed disk that `path` names, directly or through symbolic links (/dev/disk/by-id/...
// leads to ../../sdb): the links are followed one at a time, and the first path on the way that
// the inventory lists is the disk. Null when the way meets no listed disk.
const json* listed_disk(const json& devices, const std::string& path) {
    fs::path at = fs::path(path).lexically_normal();
    for (int hops = 0; hops < 40; ++hops) {
        for (const auto& d : devices)
            if (d.at("path") == at.string()) return &d;
        std::error_code error;
        if (!fs::is_symlink(at, error)) return nullptr;
        const auto target = fs::read_symlink(at, error);
        if (error) return nullptr;
        at = (at.parent_path() / target).lexically_normal();
    }
    return nullptr;
}

backend::Disk disk_of(const json& device) {
    return {.path = device.at("path").get<std::string>(),
            .name = device.at("name").get<std::string>(),
            .size = device.at("size").get<std::uint64_t>(),
            .mounted = device.at("mounted").get<bool>()};
}

int failed(const std::string& text) {
    std::cerr << core::for_reader(text, core::chinese_locale()) << "\n";
    return 1;
}

int ended(WriteView& view, const Outcome& outcome, bool verified) {
    if (!outcome) {
        view.failed(outcome.error());
        return 1;
    }
    view.done(core::status_done, verified);
    return 0;
}

// The disk from the inventory, after the user typed its node's path (unless --yes; else the
// `unconfirmed` refusal). Null with the refusal shown.
std::optional<backend::Disk> confirmed_disk(const core::Core& core, const std::string& given,
                                            bool yes, const char* unconfirmed, WriteView& view) {
    auto answer = request(core, "list_devices", "{}");
    if (!answer) {
        view.failed(answer.error());
        return std::nullopt;
    }
    const auto devices = json::parse(*answer);
    // A stable link (/dev/disk/by-id/...) stands for the node it leads to; from here on only
    // that node is used, and the confirmation names it.
    const json* device = listed_disk(devices, given);
    if (!device) {
        view.failed("no external disk " + given + " (see vessik-cli list)");
        return std::nullopt;
    }
    auto disk = disk_of(*device);
    if (!yes) {
        std::cerr << "All data on " << disk.name << " (" << disk.path << ", " << gib(disk.size)
                  << ") will be erased.\n"
                  << "Type " << disk.path << " to confirm: " << std::flush;
        std::string typed;
        if (!std::getline(std::cin, typed) || typed != disk.path) {
            view.failed(unconfirmed);
            return std::nullopt;
        }
    }
    return disk;
}

// A stop that this process must carry out itself (its own writer has no way to be stopped in
// the middle): the user is told what the stick holds, and the process ends; the system closes
// the disk with every other descriptor.
[[noreturn]] void stop_here(WriteView& view) {
    view.failed(text_partly_written);
    std::cout.flush();
    std::fflush(nullptr);
    std::_Exit(stopped_status);
}

// After a job that succeeded: whether the stick may be pulled out now. The system may have
// mounted the new image's volumes again as soon as the disk was closed.
void say_whether_removable(const core::Core& core, const backend::Disk& disk, WriteView& view) {
    auto answer = request(core, "list_devices", "{}");
    if (!answer) return;
    for (const auto& d : json::parse(*answer))
        if (d.at("path") == disk.path && d.at("name") == disk.name) {
            view.note(d.at("mounted").get<bool>() ? text_mounted_again : text_removable);
            return;
        }
}

// The end of a job that succeeded, in this process: the stick powered down when asked.
int finish_here(const core::Core& core, const backend::Platform& platform,
                const backend::Disk& disk, bool eject, WriteView& view) {
    if (!eject) {
        say_whether_removable(core, disk, view);
        return 0;
    }
    if (auto off = platform.power_off(disk); !off) {
        view.failed(text_not_powered_off + off.error());
        return 1;
    }
    view.note(text_powered_off);
    return 0;
}

// Mode raw runs the streaming writer here, on this thread: the page's job carries neither
// decompression nor verification, and its progress has no byte counts.
int write_raw(const core::Core& core, const backend::Platform& platform,
              const backend::Disk& target, const WriteOptions& options, WriteView& view,
              const Interrupt& interrupt) {
    const auto outcome =
        backend::write_image_stream(platform, options.image, target, {.verify = options.verify},
                                    [&view, &interrupt](const backend::StreamReport& report) {
                                        if (interrupt.requested()) stop_here(view);
                                        view.report(report);
                                    });
    if (interrupt.requested()) stop_here(view);
    if (const int status = ended(view, outcome, options.verify); status != 0) return status;
    return finish_here(core, platform, target, options.eject, view);
}

// As a normal user on Linux only the privileged helper can write the disk, and it writes plain
// images as the page's job does: such an image without --verify goes to it through start_job.
// A compressed image or --verify still needs the streaming writer here, and so root.
bool through_helper(const WriteOptions& options) {
    if (!runtime::jobs_in_helper() || ::geteuid() == 0 || options.verify) return false;
    std::ifstream in(options.image, std::ios::binary);
    char head[6] = {};
    in.read(head, sizeof head);
    return backend::detect_image_format({head, static_cast<std::size_t>(in.gcount())}) ==
           backend::ImageFormat::plain;
}

// Any other mode goes through start_job, exactly as the page sends it, and is followed by
// polling. In the helper, a stop is the helper's to carry out (it was told through the
// interrupt's descriptor), and the stick is powered down there when asked.
int write_job(const core::Core& core, const backend::Platform& platform, const backend::Disk& disk,
              const WriteOptions& options, WriteView& view, const Interrupt& interrupt) {
    const json args{{"image", options.image},
                    {"device", {{"path", disk.path}, {"name", disk.name}, {"size", disk.size}}},
                    {"mode", options.mode},
                    {"confirmation", disk.path}};
    auto started = request(core, "start_job", args.dump());
    if (!started) return ended(view, fail(started.error()), false);
    const bool in_helper = runtime::jobs_in_helper();
    auto job = wait_for_job(core, [&](const json& j) {
        if (!in_helper && interrupt.requested()) stop_here(view);
        view.job(j.at("status").get<std::string>(),
                 j.at("progress").is_number() ? j.at("progress").get<double>() : 0);
    });
    if (interrupt.requested()) {
        view.failed(text_partly_written);
        return stopped_status;
    }
    if (!job) return ended(view, fail(job.error()), false);
    const auto status = job->at("status").get<std::string>();
    if (job->at("error").get<bool>()) return ended(view, fail(status), false);
    view.done(status, false);
    if (!in_helper) return finish_here(core, platform, disk, options.eject, view);
    if (options.eject)
        view.note(text_powered_off);
    else
        say_whether_removable(core, disk, view);
    return 0;
}

std::unique_ptr<WriteView> make_view(bool as_json) {
    return as_json ? make_json_view() : make_human_view(core::chinese_locale());
}

}  // namespace

int invoke(const core::Core& core, const std::string& name, const std::string& args_json) {
    auto answer = request(core, name, args_json);
    if (!answer) {
        // The page's own protocol: its texts stay the system's, as scripts compare them.
        std::cerr << answer.error() << "\n";
        return 1;
    }
    std::cout << *answer << std::endl;
    if (name != "start_job") return 0;
    // Like the window, the process stays while the job it started runs.
    auto final_job = wait_for_job(core, [](const json&) {});
    if (!final_job) {
        std::cerr << final_job.error() << "\n";
        return 1;
    }
    std::cout << job_status(core.shared).value_or(final_job->dump()) << std::endl;
    return 0;
}

int list(const core::Core& core, const backend::Platform& platform, bool as_json) {
    auto answer = request(core, "list_devices", "{}");
    if (!answer) return failed(answer.error());
    if (as_json) {
        std::cout << *answer << std::endl;
        return 0;
    }
    const auto devices = json::parse(*answer);
    if (devices.empty()) {
        std::cout << "no external disks found\n";
        return 0;
    }
    std::printf("%-12s %-20s %12s  %s\n", "NAME", "PATH", "SIZE", "MOUNTED");
    for (const auto& d : devices) {
        const auto disk = disk_of(d);
        // Where the system can say it, the places; otherwise only whether.
        std::string mounted = disk.mounted ? "yes" : "no";
        if (const auto points = platform.mount_points(disk); !points.empty()) {
            mounted.clear();
            for (const auto& point : points) mounted += (mounted.empty() ? "" : ", ") + point;
        }
        std::printf("%-12s %-20s %12s  %s\n", disk.name.c_str(), disk.path.c_str(),
                    gib(disk.size).c_str(), mounted.c_str());
    }
    return 0;
}

int write(const core::Core& core, const backend::Platform& platform, const WriteOptions& options,
          Interrupt& interrupt) {
    const auto view = make_view(options.json);
    const auto refused = [&view](const std::string& text) {
        return ended(*view, fail(text), false);
    };
    if (options.devices.size() != 1)
        return refused("one disk at a time: several disks in one write are not supported yet");
    std::error_code error;
    if (fs::is_directory(options.image, error))
        return refused(options.image + " is a folder, not an image file");

    const auto disk = confirmed_disk(core, options.devices.front(), options.yes,
                                     "not confirmed; nothing was written", *view);
    if (!disk) return 1;
    interrupt.arm();
    if (options.mode != "raw" || through_helper(options))
        return write_job(core, platform, *disk, options, *view, interrupt);
    return write_raw(core, platform, *disk, options, *view, interrupt);
}

int restore(const core::Core& core, const backend::Platform& platform,
            const RestoreOptions& options, Interrupt& interrupt) {
    const auto view = make_view(options.json);
    const auto disk = confirmed_disk(core, options.device, options.yes,
                                     "not confirmed; nothing was changed", *view);
    if (!disk) return 1;
    interrupt.arm();

    // The restore reports on a channel (from the helper on Linux); this thread shows it.
    auto [sender, receiver] = backend::make_event_channel();
    Outcome outcome;
    std::thread work([&, sender = std::move(sender)] {
        outcome = runtime::restore_stick(platform, *disk, options.label,
                                         {.cancel_fd = interrupt.fd()}, sender);
    });
    while (auto event = receiver.receive()) {
        if (interrupt.requested() && !runtime::jobs_in_helper()) stop_here(*view);
        if (const auto* status = std::get_if<backend::Status>(&*event)) {
            if (options.json)
                view->report(*status);
            else
                view->note(status->text);
        }
    }
    work.join();
    if (interrupt.requested()) {
        view->failed(text_partly_written);
        return stopped_status;
    }
    if (!outcome) {
        view->failed(outcome.error());
        return 1;
    }
    view->done(text_restored, false);
    say_whether_removable(core, *disk, *view);
    return 0;
}

}  // namespace vessik::cli
