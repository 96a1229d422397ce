// start_job: every check that can fail runs before the job lock is taken; the busy test and
// the busy set are one critical section, the only guard against overlapping jobs. The checks
// stand alone as check_job, since the privileged helper runs them again on its own.
#include "backend/write/image_file.hpp"
#include "boot_check/medium.hpp"
#include "core/commands.hpp"
#include "core/job_runner.hpp"

namespace vessik::core {
namespace {

// Mode raw writes the image as it is: a Windows installer ISO without an MBR or a GPT would
// leave a stick no PC starts, so it is refused before anything is erased. An image that cannot
// be read here is left to the job, which reports that failure as it always has.
Outcome refuse_unbootable_raw(const std::string& image, backend::Mode mode) {
    if (mode != backend::Mode::raw) return {};
    auto opened = backend::open_image(image);
    if (!opened) return {};
    auto facts = boot_check::read_medium_facts(*opened);
    if (facts && boot_check::windows_iso_without_partitions(*facts))
        return fail(std::string(boot_check::text_choose_windows_mode));
    return {};
}

}  // namespace

Result<CheckedJob> check_job(const Services& services, StartJob request) {
    const auto& device = request.device;
    if (request.image.empty() || device.path.empty() || request.confirmation != device.path)
        return fail("确认信息无效");

    auto fresh = services.disks();
    if (!fresh) return fail(std::move(fresh.error()));
    const backend::Disk* match = nullptr;
    for (const auto& disk : *fresh) {
        if (disk.path == device.path && disk.name == device.name && disk.size == device.size &&
            !disk.mounted) {
            match = &disk;
            break;
        }
    }
    if (!match) return fail("目标磁盘状态已改变，请刷新后重试");

    const auto mode = backend::parse_mode(request.mode);
    if (!mode) return fail("无效制作方式");
    return CheckedJob{std::move(request.image), *match, *mode};
}

Outcome start_job(const Shared& shared, const Services& services, StartJob request) {
    auto checked = check_job(services, std::move(request));
    if (!checked) return fail(std::move(checked.error()));
    if (auto refused = refuse_unbootable_raw(checked->image, checked->mode); !refused)
        return refused;

    {
        auto job = shared.job->lock();
        if (job.broken()) return fail(text_state_unavailable);
        if (job->busy) return fail("正在制作");
        *job = Job{.busy = true, .progress = 0, .status = status_checking, .error = false};
    }
    try {
        launch_job(shared.job, services, std::move(checked->image), std::move(checked->target),
                   checked->mode);
    } catch (...) {
        // No thread (refused by the system, or no memory to hand the job over): the Job is
        // already busy and nothing would ever finish it, so end it as failed rather than leave
        // the page waiting forever.
        record_abnormal_end(*shared.job);
        return fail(status_worker_died);
    }
    return {};
}

}  // namespace vessik::core
