// invoke, list, write and restore. write in mode raw decodes the image here and hands its
// bytes to the one raw writer (in the privileged helper on Linux), for one disk or many at once,
// with verification and byte counts; other modes send start_job exactly as the page's erase
// button does and follow the job by polling. After a job the terminal says what the stick
// holds and whether it may be pulled out.
#include "cli/cli_commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "backend/decode/decoded_image.hpp"
#include "backend/decode/image_format.hpp"
#include "backend/util/utf8.hpp"
#include "backend/write/block_map.hpp"
#include "cli/check_command.hpp"
#include "backend/write/image_writer.hpp"
#include "cli/cli_texts.hpp"
#include "cli/own_texts.hpp"
#include "cli/request.hpp"
#include "cli/write_view.hpp"
#include "core/english_texts.hpp"
#include "core/helper_protocol.hpp"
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

// Text for the terminal: paths, names and other programs' words with their control characters
// escaped.
std::string shown(const std::string& text) {
    return backend::terminal_text(text);
}

int failed(const std::string& text) {
    std::cerr << shown(for_person(text, core::chinese_locale())) << "\n";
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

// One view per disk, their calls from the disks' threads taken one at a time.
class Views {
  public:
    Views(const WriteOptions& options, const std::vector<std::string>& names,
          const std::vector<std::string>& paths) {
        const bool many = names.size() > 1;
        if (many && !options.json && ::isatty(STDERR_FILENO) == 1)
            std::fprintf(stderr, "%s", std::string(names.size(), '\n').c_str());
        for (std::size_t i = 0; i < names.size(); ++i)
            views_.push_back(options.json ? make_json_view(many ? paths[i] : "")
                                          : make_human_view(core::chinese_locale(),
                                                            many ? names[i] : "", i, names.size()));
    }
    void report(std::size_t stick, const StreamReport& report) {
        std::lock_guard lock(mutex_);
        views_[stick]->report(report);
    }
    WriteView& operator[](std::size_t stick) { return *views_[stick]; }

  private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<WriteView>> views_;
};

// The block map to write with and what the user is told about it.
struct ChosenMap {
    std::optional<std::string> text;
    std::optional<backend::BlockMap> map;
    std::vector<std::string> notices;
};

// The map named with --bmap, else the one beside the image, else none. One found beside the
// image is taken only when no other user can have planted or changed it, and only when its
// ranges carry checksums; otherwise it is ignored and the user told why, and the whole image is
// written. A map that does not parse or fit fails the write, as a wrong map would write the
// wrong blocks.
Result<ChosenMap> choose_block_map(const WriteOptions& options,
                                   std::optional<std::uint64_t> image_size) {
    ChosenMap chosen;
    const bool named = !options.bmap.empty();
    std::optional<fs::path> path;
    if (named)
        path = options.bmap;
    else
        path = backend::find_block_map(options.image);
    if (!path) return chosen;
    auto text = named ? backend::read_block_map_file(*path)
                      : backend::read_block_map_beside(*path, ::getuid());
    if (!text) {
        if (named) return fail(std::move(text.error()));
        chosen.notices.push_back(std::move(text.error()));
        return chosen;
    }
    auto parsed = backend::parse_block_map(*text);
    if (!parsed) return fail(std::move(parsed.error()));
    if (auto fits = backend::check_map_fits(*parsed, image_size); !fits)
        return fail(std::move(fits.error()));
    if (!named && !backend::has_range_checksums(*parsed)) {
        const std::string why = "它不带校验和，只有用 --bmap 指定时才使用";
        chosen.notices.push_back("忽略镜像旁的块映射文件 " + path->string() + "：" + why);
        return chosen;
    }
    chosen.notices.push_back("使用块映射文件 " + path->string() + "：只写入其中列出的块");
    chosen.text = std::move(*text);
    chosen.map = std::move(*parsed);
    return chosen;
}

// A sentence about the job as a whole, before any disk's lines: on standard error for a person,
// as a "notice" line for a script.
void print_notice(bool as_json, const std::string& text) {
    if (as_json) {
        std::cout << json{{"event", "notice"}, {"text", text}}.dump(-1, ' ', false,
                                                                    json::error_handler_t::replace)
                  << std::endl;
        return;
    }
    std::cerr << shown(core::for_reader(text, core::chinese_locale())) << "\n";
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
        const bool chinese = core::chinese_locale();
        std::cerr << own_text("All data on " + shown(disk.name) + " (" + shown(disk.path) + ", " +
                                  gib(disk.size) + ") will be erased.",
                              chinese)
                  << "\n"
                  << own_text("Type " + shown(disk.path) + " to confirm: ", chinese) << std::flush;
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

// Every disk's outcome, once all have ended: a JSON line, or a line per disk on standard output.
void print_summary(const WriteOptions& options, const core::RawRequest& request,
                   const std::vector<Outcome>& outcomes) {
    if (options.json) {
        json sticks = json::array();
        for (std::size_t i = 0; i < outcomes.size(); ++i)
            sticks.push_back(
                {{"device", request.devices[i].path},
                 {"ok", outcomes[i].has_value()},
                 {"text", outcomes[i] ? std::string(core::status_done) : outcomes[i].error()}});
        std::cout << json{{"event", "summary"}, {"devices", sticks}}.dump(
                         -1, ' ', false, json::error_handler_t::replace)
                  << std::endl;
        return;
    }
    const bool chinese = core::chinese_locale();
    for (std::size_t i = 0; i < outcomes.size(); ++i)
        std::cout << shown(request.devices[i].path) << ": "
                  << shown(outcomes[i]
                               ? core::for_reader(core::status_done, chinese)
                               : own_text("failed: " + core::for_reader(outcomes[i].error(), chinese),
                                          chinese))
                  << std::endl;
}

// Mode raw: the image is read and decoded here, once, with the user's own rights, and its bytes
// go to every disk at the same time, through the privileged helper where the platform has one.
// A disk that fails ends alone; the exit status is 0 only when every disk succeeded.
int write_raw(const core::Core& core, const backend::Platform& platform,
              const std::vector<json>& devices, const WriteOptions& options,
              const Interrupt& interrupt) {
    std::vector<std::string> names;
    core::RawRequest request{.devices = {},
                             .size = std::nullopt,
                             .verify = options.verify,
                             .page = false,
                             .map = std::nullopt,
                             .eject = options.eject,
                             .map_bytes = std::nullopt};
    for (const auto& device : devices) {
        names.push_back(device.at("name").get<std::string>());
        request.devices.push_back({device.at("path").get<std::string>(), names.back(),
                                   device.at("size").get<std::uint64_t>()});
    }
    std::vector<std::string> paths;
    paths.reserve(request.devices.size());
    for (const auto& device : request.devices) paths.push_back(device.path);
    Views views(options, names, paths);
    const auto all_fail = [&](const std::string& text) {
        for (std::size_t i = 0; i < names.size(); ++i) views[i].failed(text);
        return 1;
    };

    auto image = backend::open_image(options.image);
    if (!image) return all_fail(image.error());
    auto decoded = backend::decode_image(*image);
    if (!decoded) return all_fail(decoded.error());
    request.size = decoded->size;
    auto chosen = choose_block_map(options, decoded->size);
    if (!chosen) return all_fail(chosen.error());
    for (const auto& notice : chosen->notices) print_notice(options.json, notice);
    std::unique_ptr<backend::ImageSource> mapped;
    backend::ImageSource* source = decoded->source.get();
    std::optional<std::uint64_t> mapped_bytes;
    if (chosen->map) {
        mapped = backend::mapped_source(*source, *chosen->map);
        source = mapped.get();
        mapped_bytes = chosen->map->mapped_bytes();
        request.map = std::move(chosen->text);
    }
    for (std::size_t i = 0; i < names.size(); ++i)
        views.report(i, ImageFacts{decoded->format, image->size(), decoded->size, mapped_bytes});

    // In the helper a stop is the helper's to carry out: the image stops coming. In this
    // process the writer has no way to be stopped in the middle, and the process ends.
    const bool in_helper = runtime::jobs_in_helper();
    auto awake = runtime::keep_awake_for_job();
    const auto outcomes = runtime::run_raw_job(
        platform, request, *source,
        [&](const backend::StickEvent& event) {
            if (!in_helper && interrupt.requested()) stop_here(views[event.stick]);
            std::visit([&](const auto& r) { views.report(event.stick, r); }, event.report);
        },
        interrupt.fd());
    awake.reset();
    if (interrupt.requested()) {
        for (std::size_t i = 0; i < names.size(); ++i) views[i].failed(text_partly_written);
        return stopped_status;
    }
    int failures = 0;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        if (outcomes[i]) {
            views[i].done(core::status_done, options.verify);
            // The stick was powered down where it was written, when asked.
            if (options.eject)
                views[i].note(text_powered_off);
            else
                say_whether_removable(core, disk_of(devices[i]), views[i]);
        } else {
            views[i].failed(outcomes[i].error());
        }
        failures += outcomes[i] ? 0 : 1;
    }
    if (outcomes.size() > 1) print_summary(options, request, outcomes);
    return failures == 0 ? 0 : 1;
}

// Any other mode goes through start_job, exactly as the page sends it, and is followed by
// polling. In the helper, a stop is the helper's to carry out (it was told through the
// interrupt's descriptor), and the stick is powered down there when asked.
int write_job(const core::Core& core, const backend::Platform& platform, const backend::Disk& disk,
              const WriteOptions& options, WriteView& view, const Interrupt& interrupt) {
    // Replacing invalid UTF-8 would name another file.
    if (backend::utf8_fault(options.image)) return ended(view, fail("路径不是 UTF-8"), false);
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
        std::cerr << shown(answer.error()) << "\n";
        return 1;
    }
    std::cout << *answer << std::endl;
    if (name != "start_job") return 0;
    // Like the window, the process stays while the job it started runs.
    auto final_job = wait_for_job(core, [](const json&) {});
    if (!final_job) {
        std::cerr << shown(final_job.error()) << "\n";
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
        std::cout << own_text("no external disks found", core::chinese_locale()) << "\n";
        return 0;
    }
    // A stick's name may be its maker and model ("SanDisk Ultra (sdb)"): the column takes the
    // longest, so that the paths still line up.
    int name_width = 12;
    for (const auto& d : devices)
        name_width = std::max(name_width, static_cast<int>(d.at("name").get<std::string>().size()));
    std::printf("%-*s %-20s %12s  %s\n", name_width, "NAME", "PATH", "SIZE", "MOUNTED");
    for (const auto& d : devices) {
        const auto disk = disk_of(d);
        // Where the system can say it, the places; otherwise only whether.
        std::string mounted = disk.mounted ? "yes" : "no";
        if (const auto points = platform.mount_points(disk); !points.empty()) {
            mounted.clear();
            for (const auto& point : points) mounted += (mounted.empty() ? "" : ", ") + point;
        }
        std::printf("%-*s %-20s %12s  %s\n", name_width, shown(disk.name).c_str(),
                    shown(disk.path).c_str(), gib(disk.size).c_str(), shown(mounted).c_str());
    }
    return 0;
}

int write(const core::Core& core, const backend::Platform& platform, const WriteOptions& options,
          Interrupt& interrupt) {
    const auto view = make_view(options.json);
    const auto refused = [&view](const std::string& text) {
        return ended(*view, fail(text), false);
    };
    std::error_code error;
    if (fs::is_directory(options.image, error))
        return refused(options.image + " is a folder, not an image file");
    if (!options.boot_manager.empty() && options.mode != "windows")
        return refused("--boot-manager is for mode windows (-m windows)");
    // Whatever the job would refuse in the image itself is said before anyone is asked to
    // confirm an erase: the file first, its fit once the disks are known.
    auto image = backend::open_image(options.image);
    if (!image) return refused(image.error());

    auto answer = request(core, "list_devices", "{}");
    if (!answer) return refused(answer.error());
    const auto listed = json::parse(*answer);
    // A stable link (/dev/disk/by-id/...) stands for the node it leads to; from here on only
    // that node is used, and the confirmation names it.
    std::vector<json> devices;
    for (const auto& path : options.devices) {
        const json* device = listed_disk(listed, path);
        if (!device) return refused("no external disk " + path + " (see vessik-cli list)");
        for (const auto& seen : devices)
            if (seen.at("path") == device->at("path"))
                return refused(path + " names a disk already named");
        devices.push_back(*device);
    }
    const auto mode = backend::parse_mode(options.mode).value_or(backend::Mode::raw);
    for (const auto& device : devices)
        if (auto fits =
                backend::check_image_for(*image, mode, device.at("size").get<std::uint64_t>());
            !fits)
            return refused(fits.error());

    // What the firmware will make of the image, before anything is confirmed or erased: the
    // findings above the question; a refusal ends here.
    auto data = secureboot_data(options.secureboot_data);
    if (!data) return refused(data.error());
    if (auto report = check_file(options.image, options.mode, *data); !report) {
        // The writer's own checks say what is wrong with an image it cannot use; the check
        // only adds what it could not read.
        if (options.json)
            std::cout << json{{"event", "check"},
                              {"image", options.image},
                              {"error", report.error()}}
                             .dump(-1, ' ', false, json::error_handler_t::replace)
                      << std::endl;
        else
            std::cerr << "check: " << core::for_reader(report.error(), core::chinese_locale())
                      << "\n";
    } else {
        if (options.json)
            std::cout << json_report(*report, "check") << std::endl;
        else
            std::cerr << human_report(*report, core::chinese_locale()) << std::flush;
        for (const auto& finding : report->findings)
            if (finding.level == "refuse") return refused(finding.text);
    }

    // One confirmation names every disk: typing their paths, in order, confirms them all.
    if (!options.yes) {
        std::string names, paths;
        for (const auto& device : devices) {
            const auto path = device.at("path").get<std::string>();
            names += (names.empty() ? "" : ", ") + device.at("name").get<std::string>() + " (" +
                     path + ", " + gib(device.at("size").get<std::uint64_t>()) + ")";
            paths += (paths.empty() ? "" : " ") + path;
        }
        const bool chinese = core::chinese_locale();
        std::cerr << own_text("All data on " + shown(names) + " will be erased.", chinese) << "\n"
                  << own_text("Type " + shown(paths) + " to confirm: ", chinese) << std::flush;
        std::string typed;
        if (!std::getline(std::cin, typed) || typed != paths)
            return refused("not confirmed; nothing was written");
    }

    interrupt.arm();
    if (options.mode != "raw")
        return write_job(core, platform, disk_of(devices.front()), options, *view, interrupt);
    return write_raw(core, platform, devices, options, interrupt);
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
    auto awake = runtime::keep_awake_for_job();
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
    awake.reset();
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
