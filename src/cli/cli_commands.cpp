// invoke, list and write. write in mode raw runs the streaming writer (compressed images,
// verification, byte counts); other modes send start_job exactly as the page's erase button
// does and follow the job by polling.
#include "cli/cli_commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "backend/decode/image_format.hpp"
#include "backend/write/image_stream.hpp"
#include "cli/request.hpp"
#include "cli/write_view.hpp"
#include "core/english_texts.hpp"
#include "core/job.hpp"
#include "runtime/runtime.hpp"

namespace vessik::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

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

int failed(const std::string& text) {
    std::cerr << text << "\n";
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

// Mode raw runs the streaming writer here, on this thread: the page's job carries neither
// decompression nor verification, and its progress has no byte counts.
int write_raw(const backend::Platform& platform, const backend::Disk& target,
              const WriteOptions& options, WriteView& view) {
    const auto outcome = backend::write_image_stream(
        platform, options.image, target, {.verify = options.verify},
        [&view](const backend::StreamReport& report) { view.report(report); });
    return ended(view, outcome, options.verify);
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
// polling.
int write_job(const core::Core& core, const json& device, const WriteOptions& options,
              WriteView& view) {
    const json args{
        {"image", options.image},
        {"device",
         {{"path", device.at("path")}, {"name", device.at("name")}, {"size", device.at("size")}}},
        {"mode", options.mode},
        {"confirmation", device.at("path")}};
    auto started = request(core, "start_job", args.dump());
    if (!started) return ended(view, fail(started.error()), false);
    auto job = wait_for_job(core, [&](const json& j) {
        view.job(j.at("status").get<std::string>(),
                 j.at("progress").is_number() ? j.at("progress").get<double>() : 0);
    });
    if (!job) return ended(view, fail(job.error()), false);
    const auto status = job->at("status").get<std::string>();
    if (job->at("error").get<bool>()) return ended(view, fail(status), false);
    view.done(status, false);
    return 0;
}

}  // namespace

int invoke(const core::Core& core, const std::string& name, const std::string& args_json) {
    auto answer = request(core, name, args_json);
    if (!answer) return failed(answer.error());
    std::cout << *answer << std::endl;
    if (name != "start_job") return 0;
    // Like the window, the process stays while the job it started runs.
    auto final_job = wait_for_job(core, [](const json&) {});
    if (!final_job) return failed(final_job.error());
    std::cout << job_status(core.shared).value_or(final_job->dump()) << std::endl;
    return 0;
}

int list(const core::Core& core, bool as_json) {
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
    for (const auto& d : devices)
        std::printf("%-12s %-20s %12s  %s\n", d.at("name").get<std::string>().c_str(),
                    d.at("path").get<std::string>().c_str(),
                    gib(d.at("size").get<std::uint64_t>()).c_str(),
                    d.at("mounted").get<bool>() ? "yes" : "no");
    return 0;
}

int write(const core::Core& core, const backend::Platform& platform, const WriteOptions& options) {
    const auto view = options.json ? make_json_view() : make_human_view(core::chinese_locale());
    const auto refused = [&view](const std::string& text) {
        return ended(*view, fail(text), false);
    };
    if (options.devices.size() != 1)
        return refused("one disk at a time: several disks in one write are not supported yet");
    std::error_code error;
    if (fs::is_directory(options.image, error))
        return refused(options.image + " is a folder, not an image file");

    auto answer = request(core, "list_devices", "{}");
    if (!answer) return refused(answer.error());
    const auto devices = json::parse(*answer);
    // A stable link (/dev/disk/by-id/...) stands for the node it leads to; from here on only
    // that node is used, and the confirmation names it.
    const json* device = listed_disk(devices, options.devices.front());
    if (!device)
        return refused("no external disk " + options.devices.front() + " (see vessik-cli list)");
    const auto device_path = device->at("path").get<std::string>();

    if (!options.yes) {
        std::cerr << "All data on " << device->at("name").get<std::string>() << " (" << device_path
                  << ", " << gib(device->at("size").get<std::uint64_t>()) << ") will be erased.\n"
                  << "Type " << device_path << " to confirm: " << std::flush;
        std::string typed;
        if (!std::getline(std::cin, typed) || typed != device_path)
            return refused("not confirmed; nothing was written");
    }

    if (options.mode != "raw" || through_helper(options))
        return write_job(core, *device, options, *view);
    const backend::Disk target{.path = device->at("path").get<std::string>(),
                               .name = device->at("name").get<std::string>(),
                               .size = device->at("size").get<std::uint64_t>(),
                               .mounted = device->at("mounted").get<bool>()};
    return write_raw(platform, target, options, *view);
}

}  // namespace vessik::cli
