// The disk platform of a Linux build: lsblk, mount, sfdisk and mkfs.fat. A job's work runs in
// the privileged helper, so that the front end itself never needs root.
#include <unistd.h>

#include "backend/linux/linux_platform.hpp"
#include "runtime/runtime.hpp"

namespace vessik::runtime {

std::unique_ptr<backend::Platform> make_platform() {
    return std::make_unique<backend::linux_os::LinuxPlatform>();
}

bool jobs_in_helper() {
    return true;
}

namespace {

HelperCommand helper_command(JobControls controls) {
    return HelperCommand{.helper = installed_helper_path(),
                         .elevate = ::geteuid() != 0,
                         .cancel_fd = controls.cancel_fd,
                         .eject = controls.eject};
}

}  // namespace

core::Services make_services(const backend::Platform& platform, JobControls controls) {
    return make_helper_services(platform, helper_command(controls));
}

Outcome restore_stick(const backend::Platform& /*platform*/, const backend::Disk& target,
                      const std::string& label, JobControls controls,
                      const backend::EventSender& events) {
    return run_helper_restore(helper_command(controls), {.target = target, .label = label}, events);
}

core::Services make_helper_services(const backend::Platform& platform, HelperCommand helper) {
    const backend::Platform* p = &platform;
    return core::Services{
        .disks = [p] { return p->disks(); },
        .write_image =
            [helper = std::move(helper)](std::string image, backend::Disk target,
                                         backend::Mode mode, backend::EventSender events) {
                return run_helper_job(
                    helper, core::CheckedJob{std::move(image), std::move(target), mode}, events);
            },
    };
}

}  // namespace vessik::runtime
