// The one place that knows every layer: mode "windows" of the writer is the installer
// pipeline of windows_media.
#include "runtime/runtime.hpp"

#include "backend/image_writer.hpp"
#include "backend/linux/linux_platform.hpp"
#include "backend/macos/macos_platform.hpp"
#include "windows_media/create.hpp"

namespace vessik::runtime {

std::unique_ptr<backend::Platform> make_platform() {
#if defined(VESSIK_PLATFORM_linux)
    return std::make_unique<backend::linux_os::LinuxPlatform>();
#else
    return std::make_unique<backend::macos::MacosPlatform>();
#endif
}

core::Services make_services(const backend::Platform& platform) {
    const backend::Platform* p = &platform;
    return core::Services{
        .disks = [p] { return p->disks(); },
        .write_image =
            [p](std::string image, backend::Disk target, backend::Mode mode,
                backend::EventSender events) {
                return backend::write_image(
                    *p, std::move(image), std::move(target), mode, std::move(events),
                    [p](const backend::ImageFile& iso, const backend::Disk& disk,
                        backend::EventSender sender) {
                        return windows_media::create(*p, iso, disk, std::move(sender));
                    });
            },
    };
}

}  // namespace vessik::runtime
