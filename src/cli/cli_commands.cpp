// invoke, list and write. write in mode raw decodes the image here and hands its bytes to the
// one raw writer (in the privileged helper on Linux), for one disk or many at once, with
// verification and byte counts; other modes send start_job exactly as the page's erase button
// does and follow the job by polling.
#include "cli/cli_commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>

#include "backend/decode/decoded_image.hpp"
#include "backend/decode/image_format.hpp"
#include "backend/write/block_map.hpp"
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
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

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

// The block map to write with: the one named, else the one beside the image, else none.
Result<std::optional<std::string>> block_map_text(const WriteOptions& options) {
    std::optional<fs::path> path;
    if (!options.bmap.empty())
        path = options.bmap;
    else
        path = backend::find_block_map(options.image);
    if (!path) return std::nullopt;
    auto text = backend::read_block_map_file(*path);
    if (!text) return fail(std::move(text.error()));
    return std::optional(std::move(*text));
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
        std::cout << json{{"event", "summary"}, {"devices", sticks}}.dump() << std::endl;
        return;
    }
    const bool chinese = core::chinese_locale();
    for (std::size_t i = 0; i < outcomes.size(); ++i)
        std::cout << request.devices[i].path << ": "
                  << (outcomes[i] ? core::for_reader(core::status_done, chinese)
                                  : "failed: " + core::for_reader(outcomes[i].error(), chinese))
                  << std::endl;
}

// Mode raw: the image is read and decoded here, once, with the user's own rights, and its bytes
// go to every disk at the same time, through the privileged helper where the platform has one.
// A disk that fails ends alone; the exit status is 0 only when every disk succeeded.
int write_raw(const backend::Platform& platform, const std::vector<json>& devices,
              const WriteOptions& options) {
    std::vector<std::string> names;
    core::RawRequest request{.devices = {},
                             .size = std::nullopt,
                             .verify = options.verify,
                             .page = false,
                             .map = std::nullopt};
    for (const auto& device : devices) {
        names.push_back(device.at("name").get<std::string>());
        request.devices.push_back({device.at("path").get<std::string>(), names.back(),
                                   device.at("size").get<std::uint64_t>()});
    }
    std::vector<std::string> paths;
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
    auto map_text = block_map_text(options);
    if (!map_text) return all_fail(map_text.error());
    std::optional<backend::BlockMap> map;
    std::unique_ptr<backend::ImageSource> mapped;
    backend::ImageSource* source = decoded->source.get();
    if (*map_text) {
        auto parsed = backend::parse_block_map(**map_text);
        if (!parsed) return all_fail(parsed.error());
        if (auto fits = backend::check_map_fits(*parsed, decoded->size); !fits)
            return all_fail(fits.error());
        map = std::move(*parsed);
        mapped = backend::mapped_source(*source, *map);
        source = mapped.get();
        request.map = std::move(**map_text);
    }
    for (std::size_t i = 0; i < names.size(); ++i)
        views.report(i, ImageFacts{decoded->format, image->size(), decoded->size});

    const auto outcomes = runtime::run_raw_job(
        platform, request, *source, [&views](const backend::StickEvent& event) {
            std::visit([&](const auto& r) { views.report(event.stick, r); }, event.report);
        });
    int failures = 0;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        if (outcomes[i])
            views[i].done(core::status_done, options.verify);
        else
            views[i].failed(outcomes[i].error());
        failures += outcomes[i] ? 0 : 1;
    }
    if (outcomes.size() > 1) print_summary(options, request, outcomes);
    return failures == 0 ? 0 : 1;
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
    const auto refused = [&options](const std::string& text) {
        const auto view = options.json ? make_json_view() : make_human_view(core::chinese_locale());
        return ended(*view, fail(text), false);
    };
    std::error_code error;
    if (fs::is_directory(options.image, error))
        return refused(options.image + " is a folder, not an image file");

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

    // One confirmation names every disk: typing their paths, in order, confirms them all.
    if (!options.yes) {
        std::string names, paths;
        for (const auto& device : devices) {
            const auto path = device.at("path").get<std::string>();
            names += (names.empty() ? "" : ", ") + device.at("name").get<std::string>() + " (" +
                     path + ", " + gib(device.at("size").get<std::uint64_t>()) + ")";
            paths += (paths.empty() ? "" : " ") + path;
        }
        std::cerr << "All data on " << names << " will be erased.\n"
                  << "Type " << paths << " to confirm: " << std::flush;
        std::string typed;
        if (!std::getline(std::cin, typed) || typed != paths)
            return refused("not confirmed; nothing was written");
    }

    if (options.mode != "raw") {
        const auto view = options.json ? make_json_view() : make_human_view(core::chinese_locale());
        return write_job(core, devices.front(), options, *view);
    }
    return write_raw(platform, devices, options);
}

}  // namespace vessik::cli
