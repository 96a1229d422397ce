// On a real block device: the page's start_job in mode raw refuses a Windows installer ISO
// without partition tables and leaves the disk as it was, while a hybrid ISO given the same
// way is written (so the rig would see a write that should not have happened).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "backend/linux/linux_platform.hpp"
#include "backend/write/image_writer.hpp"
#include "boot_check/medium.hpp"
#include "core/dispatch.hpp"
#include "support/boot_media.hpp"
#include "support/files.hpp"
#include "support/loop_disk.hpp"

namespace vessik::testing {
namespace {

class RawRefusalOnDisk : public LoopDiskTest {
  protected:
    // start_job through the command table with the disk as the inventory lists it.
    Result<std::string> start(const fs::path& image, const std::string& device) {
        core::Core core;
        core.services.disks = [this] { return platform_.disks(); };
        core.services.write_image = [this](std::string path, backend::Disk target,
                                           backend::Mode mode, backend::EventSender events) {
            return backend::write_image(platform_, path, target, mode, std::move(events), {});
        };
        const auto disks = platform_.disks();
        if (!disks) return fail(disks.error());
        backend::Disk target;
        for (const auto& d : *disks)
            if (d.path == device) target = d;
        if (target.path.empty()) return fail(device + " is not listed");
        const nlohmann::json args = {{"image", image.string()},
                                     {"device", {target.path, target.name, target.size}},
                                     {"mode", "raw"},
                                     {"confirmation", target.path}};
        auto parsed = core::parse_args(args.dump());
        if (!parsed) return fail(parsed.error());
        std::optional<Result<std::string>> reply;
        core::dispatch(core, "start_job", *parsed,
                       [&](Result<std::string> r) { reply = std::move(r); });
        if (!reply) return fail("no answer");
        if (!*reply) return *reply;
        // An accepted job: wait, without sleeping, for it to end.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < deadline) {
            const auto status = core::job_status(core.shared);
            if (status && status->find("\"busy\":false") != std::string::npos) return *status;
            std::this_thread::yield();
        }
        return fail("the job did not end");
    }

    const backend::linux_os::LinuxPlatform platform_;
};

TEST_F(RawRefusalOnDisk, WindowsIsoIsRefusedBeforeTheDiskIsTouched) {
    if (std::system("command -v genisoimage >/dev/null && command -v xorriso >/dev/null") != 0)
        GTEST_SKIP() << "needs genisoimage and xorriso";
    const auto backing = env_.dir() / "stick";
    random_file(backing, 16 * MiB);
    const std::string before = read_all(backing);
    const auto device = attach(backing);
    if (device.empty()) return;

    const auto tree = env_.dir() / "win";
    write_file(tree / "sources" / "install.wim", "wim");
    write_file(tree / "efi" / "boot" / "bootx64.efi", "MZ");
    windows_iso(env_.dir() / "win.iso", tree, IsoNames::joliet);
    EXPECT_EQ(start(env_.dir() / "win.iso", device),
              fail(std::string(boot_check::text_choose_windows_mode)));
    EXPECT_TRUE(read_prefix(device, before.size()) == before) << "the disk was written";

    fat_image(env_.dir() / "efi.img", 12,
              {{"EFI/BOOT/BOOTX64.EFI", tree / "efi/boot/bootx64.efi"}});
    hybrid_iso(env_.dir() / "live.iso", env_.dir() / "efi.img");
    const auto done = start(env_.dir() / "live.iso", device);
    ASSERT_TRUE(done) << done.error();
    EXPECT_NE(done->find("\"error\":false"), std::string::npos) << *done;
    const std::string iso = read_all(env_.dir() / "live.iso");
    EXPECT_TRUE(read_prefix(device, iso.size()) == iso) << "the hybrid ISO was not written";
}

}  // namespace
}  // namespace vessik::testing
