// The one place that knows every layer: mode "windows" of the writer is the installer
// pipeline of windows_media. The platform itself, and where a job's work runs, come from the
// files that the build gave this runtime (linux/ or macos/ beside this file).
#include "runtime/runtime.hpp"

#include "backend/write/image_writer.hpp"
#include "windows_media/create.hpp"

namespace vessik::runtime {
namespace {

backend::WindowsCreate windows_create(const backend::Platform& platform) {
    const backend::Platform* p = &platform;
    return
        [p](const backend::ImageFile& iso, const backend::Disk& disk, backend::EventSender sender) {
            return windows_media::create(*p, iso, disk, std::move(sender));
        };
}

}  // namespace

Outcome write_opened_image(const backend::Platform& platform, backend::ImageFile image,
                           backend::Disk target, backend::Mode mode, backend::EventSender events) {
    return backend::write_image(platform, std::move(image), std::move(target), mode,
                                std::move(events), windows_create(platform));
}

core::Services make_local_services(const backend::Platform& platform) {
    const backend::Platform* p = &platform;
    return core::Services{
        .disks = [p] { return p->disks(); },
        .write_image =
            [p](std::string image, backend::Disk target, backend::Mode mode,
                backend::EventSender events) {
                return backend::write_image(*p, std::move(image), std::move(target), mode,
                                            std::move(events), windows_create(*p));
            },
    };
}

}  // namespace vessik::runtime
