// The one place that knows every layer: mode "windows" of the writer is the installer
// pipeline of windows_media. The platform itself, and where a job's work runs, come from the
// files that the build gave this runtime (linux/ or macos/ beside this file).
#include "runtime/runtime.hpp"

#include "backend/write/block_map.hpp"
#include "backend/write/image_writer.hpp"
#include "core/english_texts.hpp"
#include "windows_media/create.hpp"

namespace vessik::runtime {
namespace {

backend::WindowsCreate windows_create(const backend::Platform& platform, bool boot_manager_2023) {
    const backend::Platform* p = &platform;
    return [p, boot_manager_2023](const backend::ImageFile& iso, const backend::Disk& disk,
                                  backend::EventSender sender) {
        return windows_media::create(*p, iso, disk, std::move(sender),
                                     {.boot_manager_2023 = boot_manager_2023});
    };
}

// Why the machine stays awake, as the system's tools show it to the person at it.
constexpr const char* text_keep_awake = "正在制作 U 盘";

}  // namespace

std::unique_ptr<backend::AwakeHold> keep_awake_for_job() {
    return backend::keep_awake(core::for_reader(text_keep_awake, core::chinese_locale()));
}

Outcome write_opened_image(const backend::Platform& platform, backend::ImageFile image,
                           backend::Disk target, backend::Mode mode, backend::EventSender events,
                           bool boot_manager_2023) {
    return backend::write_image(platform, std::move(image), std::move(target), mode,
                                std::move(events), windows_create(platform, boot_manager_2023));
}

void power_off_written(const backend::Platform& platform, const std::vector<backend::Disk>& targets,
                       const std::vector<backend::HeldDisk>& held, std::vector<Outcome>& outcomes) {
    const backend::HeldDisk nothing;
    for (std::size_t i = 0; i < targets.size(); ++i)
        if (outcomes[i])
            if (auto off = platform.power_off(targets[i], i < held.size() ? held[i] : nothing);
                !off)
                outcomes[i] = fail("制作完成，但 U 盘未断电: " + off.error());
}

std::vector<Outcome> run_raw_locally(const backend::Platform& platform,
                                     const core::RawRequest& request, backend::ImageSource& source,
                                     const backend::StickReporter& report) {
    std::vector<backend::Disk> targets;
    for (const auto& device : request.devices)
        targets.push_back({device.path, device.name, device.size, false});
    std::optional<backend::BlockMap> map;
    if (request.map) {
        auto parsed = backend::parse_block_map(*request.map);
        if (parsed)
            if (auto fits = backend::check_map_fits(*parsed, request.size); !fits)
                parsed = std::unexpected(std::move(fits.error()));
        if (!parsed) return std::vector<Outcome>(targets.size(), Outcome{fail(parsed.error())});
        map = std::move(*parsed);
    }
    backend::WritePlan plan =
        request.page ? backend::page_plan(request.size) : backend::stream_plan(request.size);
    plan.verify = request.verify;
    plan.map = map ? &*map : nullptr;
    auto outcomes = backend::check_and_write_sticks(platform, source, targets, plan, report);
    if (request.eject) power_off_written(platform, targets, {}, outcomes);
    return outcomes;
}

core::Services make_local_services(const backend::Platform& platform, bool boot_manager_2023) {
    const backend::Platform* p = &platform;
    return core::Services{
        .disks = [p] { return p->disks(); },
        .write_image =
            [p, boot_manager_2023](std::string image, backend::Disk target, backend::Mode mode,
                                   backend::EventSender events) {
                return backend::write_image(*p, std::move(image), std::move(target), mode,
                                            std::move(events),
                                            windows_create(*p, boot_manager_2023));
            },
        .keep_awake = nullptr,
    };
}

}  // namespace vessik::runtime
