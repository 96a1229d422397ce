// Restoring a stick, wherever it runs (the helper on Linux, the front end on macOS): the disk
// must be one that a fresh inventory lists as it was confirmed, and nothing of it mounted.
#include "runtime/runtime.hpp"

namespace vessik::runtime {

Outcome restore_checked(const backend::Platform& platform, const backend::Disk& target,
                        std::string_view label, const backend::EventSender& events) {
    auto fresh = platform.disks();
    if (!fresh) return fail(std::move(fresh.error()));
    const backend::Disk* listed = nullptr;
    for (const auto& disk : *fresh)
        if (backend::same_disk(disk, target)) listed = &disk;
    if (!listed) return fail("目标磁盘状态已改变，请刷新后重试");
    if (listed->mounted) return fail("目标磁盘有已挂载的分区，请先卸载后刷新设备列表");
    events.send(backend::Status{"正在恢复 U 盘……"});
    return platform.restore_disk(*listed, label);
}

}  // namespace vessik::runtime
