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

core::Services make_services(const backend::Platform& platform) {
    return make_helper_services(
        platform, HelperCommand{.helper = installed_helper_path(), .elevate = ::geteuid() != 0});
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
