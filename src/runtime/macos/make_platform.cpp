// The disk platform of a macOS build: diskutil, hdiutil and plutil, flushed with F_FULLFSYNC.
// A job's work runs in the app itself, as the user: authopen asks for an administrator's
// password when the disk is opened. The tools are found only in the folders fixed when the
// program was built (VESSIK_TOOL_PATH), never on the environment's PATH: a program started
// from the Finder has no Homebrew folder there, and a terminal's PATH can name anything.
#include "backend/macos/macos_platform.hpp"
#include "runtime/runtime.hpp"

#ifndef VESSIK_TOOL_PATH
#error "VESSIK_TOOL_PATH: the macOS platform's fixed tool search path, set by the build"
#endif

namespace vessik::runtime {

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
    return services;
}

std::vector<Outcome> run_raw_job(const backend::Platform& platform, const core::RawRequest& request,
                                 backend::ImageSource& source, const backend::StickReporter& report,
                                 int /*cancel_fd*/) {
    return run_raw_locally(platform, request, source, report);
}

Outcome restore_stick(const backend::Platform& platform, const backend::Disk& target,
                      const std::string& label, JobControls /*controls*/,
                      const backend::EventSender& events) {
    return restore_checked(platform, target, label, events);
}

}  // namespace vessik::runtime
