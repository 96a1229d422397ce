// invoke, list and write. write sends start_job exactly as the page's erase button does and
// follows the job by polling, showing a progress bar on a terminal and plain lines elsewhere.
#include "cli/cli_commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "cli/request.hpp"

namespace vessik::cli {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string gib(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1u << 30));
    return text;
}

int failed(const std::string& text) {
    std::cerr << text << "\n";
    return 1;
}

// Shows the job's progress on standard error: a redrawn bar on a terminal, one line per
// change of status otherwise.
class ProgressView {
  public:
    explicit ProgressView(std::uint64_t image_size)
        : image_size_(image_size), terminal_(::isatty(STDERR_FILENO) == 1), start_(Clock::now()) {}

    void show(const json& job) {
        const std::string status = job.at("status").get<std::string>();
        const double fraction =
            job.at("progress").is_number() ? job.at("progress").get<double>() : 0;
        const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        const double rate = seconds > 0 ? fraction * image_size_ / seconds / (1 << 20) : 0;
        if (terminal_) {
            constexpr int width = 30;
            const int filled = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * width);
            std::fprintf(stderr, "\r[%s%s] %5.1f%% %7.1f MiB/s  %s\x1b[K",
                         std::string(filled, '#').c_str(), std::string(width - filled, '.').c_str(),
                         fraction * 100, rate, status.c_str());
        } else if (status != last_status_ || static_cast<int>(fraction * 10) != last_decile_) {
            std::fprintf(stderr, "%5.1f%% %7.1f MiB/s  %s\n", fraction * 100, rate, status.c_str());
        }
        last_status_ = status;
        last_decile_ = static_cast<int>(fraction * 10);
    }
    void finish() {
        if (terminal_) std::fputc('\n', stderr);
    }

  private:
    std::uint64_t image_size_;
    bool terminal_;
    Clock::time_point start_;
    std::string last_status_;
    int last_decile_ = -1;
};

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

int write(const core::Core& core, const WriteOptions& options) {
    auto answer = request(core, "list_devices", "{}");
    if (!answer) return failed(answer.error());
    const auto devices = json::parse(*answer);
    const json* device = nullptr;
    for (const auto& d : devices)
        if (d.at("path") == options.device_path) device = &d;
    if (!device)
        return failed("no external disk " + options.device_path + " (see vessik-cli list)");

    if (!options.yes) {
        std::cerr << "All data on " << device->at("name").get<std::string>() << " ("
                  << gib(device->at("size").get<std::uint64_t>()) << ") will be erased.\n"
                  << "Type the device path to confirm: " << std::flush;
        std::string typed;
        if (!std::getline(std::cin, typed) || typed != options.device_path)
            return failed("not confirmed; nothing was written");
    }

    const json args{{"image", options.image},
                    {"device",
                     {{"path", device->at("path")},
                      {"name", device->at("name")},
                      {"size", device->at("size")}}},
                    {"mode", options.mode},
                    {"confirmation", device->at("path")}};
    auto started = request(core, "start_job", args.dump());
    if (!started) return failed(started.error());

    std::error_code ignored;
    ProgressView view(std::filesystem::file_size(options.image, ignored));
    auto job = wait_for_job(core, [&](const json& j) { view.show(j); });
    view.finish();
    if (!job) return failed(job.error());
    const auto status = job->at("status").get<std::string>();
    if (job->at("error").get<bool>()) return failed(status);
    std::cout << status << std::endl;
    return 0;
}

}  // namespace vessik::cli
