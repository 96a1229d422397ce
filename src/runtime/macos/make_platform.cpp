// The disk platform of a macOS build: diskutil, hdiutil and plutil, flushed with F_FULLFSYNC.
// A job's work runs in the app itself, which needs administrator rights for it.
#include "backend/macos/macos_platform.hpp"
#include "runtime/runtime.hpp"

namespace vessik::runtime {

std::unique_ptr<backend::Platform> make_platform() {
    return std::make_unique<backend::macos::MacosPlatform>();
}

bool jobs_in_helper() {
    return false;
}

core::Services make_services(const backend::Platform& platform, JobControls /*controls*/) {
    return make_local_services(platform);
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
