// The disk platform of a Linux build: lsblk, mount, sfdisk and mkfs.fat. A job's work runs in
// the privileged helper, so that the front end itself never needs root; a raw image is decoded
// here, as the user, and reaches the helper over a pipe.
#include <unistd.h>

#include "backend/decode/decoded_image.hpp"
#include "backend/linux/linux_platform.hpp"
#include "backend/write/image_writer.hpp"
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
                         .eject = controls.eject,
                         .boot_manager_2023 = controls.boot_manager_2023};
}

}  // namespace

core::Services make_services(const backend::Platform& platform, JobControls controls) {
    auto services = make_helper_services(platform, helper_command(controls));
    services.keep_awake = keep_awake_for_job;
    return services;
}

Outcome restore_stick(const backend::Platform& /*platform*/, const backend::Disk& target,
                      const std::string& label, JobControls controls,
                      const backend::EventSender& events) {
    return run_helper_restore(helper_command(controls), {.target = target, .label = label}, events);
}

std::vector<Outcome> run_raw_job(const backend::Platform&, const core::RawRequest& request,
                                 backend::ImageSource& source, const backend::StickReporter& report,
                                 int cancel_fd) {
    return run_helper_raw(
        HelperCommand{
            .helper = installed_helper_path(), .elevate = ::geteuid() != 0, .cancel_fd = cancel_fd},
        request, source, report);
}

namespace {

// The page's raw job: the image is opened and decoded here, with the user's own rights, and
// its bytes go to the helper, which checks the disk again and writes them as the page's job
// always has.
Outcome write_raw_through(const HelperCommand& helper, const std::string& path,
                          const backend::Disk& target, const backend::EventSender& events) {
    auto image = backend::open_image(path);
    if (!image) return fail(std::move(image.error()));
    if (image->size() > target.size) return fail("目标磁盘容量小于镜像文件");
    auto decoded = backend::decode_image(*image);
    if (!decoded) return fail(std::move(decoded.error()));
    if (const auto size = decoded->size; size && *size > target.size)
        return fail("目标磁盘容量小于镜像文件");
    const core::RawRequest request{
        .devices = {{target.path, target.name, target.size}},
        .size = decoded->size,
        .verify = false,
        .page = true,
        .map = std::nullopt,
        .eject = false,
        .map_bytes = std::nullopt,
    };
    auto outcomes =
        run_helper_raw(helper, request, *decoded->source, [&](const backend::StickEvent& event) {
            backend::send_page_event(events, event.report, *decoded->source, image->size());
        });
    return std::move(outcomes.front());
}

}  // namespace

core::Services make_helper_services(const backend::Platform& platform, HelperCommand helper) {
    const backend::Platform* p = &platform;
    return core::Services{
        .disks = [p] { return p->disks(); },
        .write_image =
            [helper = std::move(helper)](std::string image, backend::Disk target,
                                         backend::Mode mode, const backend::EventSender& events) {
                if (mode == backend::Mode::raw)
                    return write_raw_through(helper, image, target, events);
                return run_helper_job(
                    helper, core::CheckedJob{std::move(image), std::move(target), mode}, events);
            },
        .keep_awake = nullptr,
    };
}

}  // namespace vessik::runtime
