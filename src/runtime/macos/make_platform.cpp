// The disk platform of a macOS build: diskutil, hdiutil and plutil, flushed with F_FULLFSYNC.
// A job's work runs in the app itself, as the user: before any disk is touched, the job asks
// once for the rights to open all of its disks (one password dialog), and each authopen run
// opens its disk with that authorization. The tools are found only in the folders fixed when the
// program was built (VESSIK_TOOL_PATH), never on the environment's PATH: a program started
// from the Finder has no Homebrew folder there, and a terminal's PATH can name anything.
#include "backend/macos/macos_platform.hpp"
#include "runtime/runtime.hpp"

#ifndef VESSIK_TOOL_PATH
#error "VESSIK_TOOL_PATH: the macOS platform's fixed tool search path, set by the build"
#endif

namespace vessik::runtime {
namespace {

// One dialog for the rights to open every disk of `paths` read-write; the text of a refusal.
Result<std::unique_ptr<backend::macos::JobAuthorization>> authorize_disks(
    const std::vector<std::string>& paths) {
    std::vector<std::string> rights;
    rights.reserve(paths.size());
    for (const auto& path : paths)
        rights.push_back(backend::macos::read_write_right(backend::macos::raw_node(path)));
    return backend::macos::authorize(rights);
}

}  // namespace

std::unique_ptr<backend::Platform> make_platform() {
    return std::make_unique<backend::macos::MacosPlatform>(
        backend::parse_tool_path(VESSIK_TOOL_PATH, backend::running_executable_folder()));
}

bool jobs_in_helper() {
    return false;
}

core::Services make_services(const backend::Platform& platform, JobControls controls) {
    auto services = make_local_services(platform, controls.boot_manager_2023);
    services.keep_awake = keep_awake_for_job;
    // Mode raw opens the disk through authopen; mode windows erases it with diskutil instead.
    services.write_image = [&platform, boot_manager_2023 = controls.boot_manager_2023,
                            other = services.write_image](std::string image, backend::Disk target,
                                                          backend::Mode mode,
                                                          backend::EventSender events) -> Outcome {
        if (mode != backend::Mode::raw)
            return other(std::move(image), std::move(target), mode, std::move(events));
        // An image that cannot be opened fails before anyone is asked for a password.
        auto opened = backend::open_image(image);
        if (!opened) return fail(std::move(opened.error()));
        const auto authorization = authorize_disks({target.path});
        if (!authorization) return fail(authorization.error());
        const backend::macos::MacosPlatform job(platform.tools(), authorization->get());
        return write_opened_image(job, std::move(*opened), std::move(target), mode,
                                  std::move(events), boot_manager_2023);
    };
    return services;
}

std::vector<Outcome> run_raw_job(const backend::Platform& platform, const core::RawRequest& request,
                                 backend::ImageSource& source, const backend::StickReporter& report,
                                 int /*cancel_fd*/) {
    if (request.devices.empty()) return run_raw_locally(platform, request, source, report);
    std::vector<std::string> paths;
    paths.reserve(request.devices.size());
    for (const auto& device : request.devices) paths.push_back(device.path);
    const auto authorization = authorize_disks(paths);
    if (!authorization)
        return std::vector<Outcome>(request.devices.size(), Outcome{fail(authorization.error())});
    const backend::macos::MacosPlatform job(platform.tools(), authorization->get());
    return run_raw_locally(job, request, source, report);
}

Outcome restore_stick(const backend::Platform& platform, const backend::Disk& target,
                      const std::string& label, JobControls /*controls*/,
                      const backend::EventSender& events) {
    return restore_checked(platform, target, label, events);
}

}  // namespace vessik::runtime
