// start_job through the command table refuses, in mode raw, a Windows installer ISO that has
// neither an MBR nor a GPT (no PC would start the stick), before any work begins; an ISO that
// is bootable as it is, the same ISO in mode windows, and an image it cannot read go on as
// before.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "boot_check/medium.hpp"
#include "core/dispatch.hpp"
#include "support/boot_media.hpp"
#include "support/files.hpp"

namespace vessik::core {
namespace {

using backend::Disk;
using testing::IsoNames;

const Disk stick{"/dev/disk4", "disk4", 16008609792, false};

class StartJobMedium : public ::testing::Test {
  protected:
    StartJobMedium() {
        core_.services.disks = [] { return Result<std::vector<Disk>>(std::vector<Disk>{stick}); };
        core_.services.write_image = [this](std::string, Disk, backend::Mode,
                                            backend::EventSender) -> Outcome {
            ++writes_;
            return {};
        };
    }

    std::optional<Result<std::string>> start(const testing::fs::path& image, const char* mode) {
        const nlohmann::json args = {{"image", image.string()},
                                     {"device", {stick.path, stick.name, stick.size}},
                                     {"mode", mode},
                                     {"confirmation", stick.path}};
        auto parsed = parse_args(args.dump());
        EXPECT_TRUE(parsed) << parsed.error();
        std::optional<Result<std::string>> reply;
        dispatch(core_, "start_job", *parsed, [&](Result<std::string> r) { reply = std::move(r); });
        return reply;
    }

    // Waits, without sleeping, for an accepted job to end.
    bool job_ended() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            const auto status = job_status(core_.shared);
            if (status && status->find("\"busy\":false") != std::string::npos) return true;
            std::this_thread::yield();
        }
        return false;
    }

    testing::ScratchDir dir_;
    Core core_;
    std::atomic<int> writes_ = 0;
};

TEST_F(StartJobMedium, RawModeRefusesAWindowsIsoWithoutPartitionTables) {
    if (std::system("command -v genisoimage >/dev/null && command -v xorriso >/dev/null && "
                    "command -v mkfs.fat >/dev/null") != 0)
        GTEST_SKIP() << "needs genisoimage, xorriso and mkfs.fat";
    const auto tree = dir_ / "win";
    testing::write_file(tree / "sources" / "install.wim", "wim");
    testing::write_file(tree / "efi" / "boot" / "bootx64.efi", "MZ");
    testing::write_file(tree / "README.TXT", "UDF");
    testing::windows_iso(dir_ / "win.iso", tree, IsoNames::udf_only);
    testing::fat_image(dir_ / "efi.img", 12,
                       {{"EFI/BOOT/BOOTX64.EFI", tree / "efi/boot/bootx64.efi"}});
    testing::hybrid_iso(dir_ / "live.iso", dir_ / "efi.img");

    const auto before = job_status(core_.shared);
    const auto refused = start(dir_ / "win.iso", "raw");
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, fail(std::string(boot_check::text_choose_windows_mode)));
    EXPECT_EQ(job_status(core_.shared), before) << "a refused start_job leaves the Job alone";
    EXPECT_EQ(writes_, 0);

    const struct {
        const char* label;
        testing::fs::path image;
        const char* mode;
    } accepted[] = {
        {"the same ISO in mode windows", dir_ / "win.iso", "windows"},
        {"a hybrid ISO in mode raw", dir_ / "live.iso", "raw"},
        {"an image that cannot be opened (the job reports it)", dir_ / "missing.iso", "raw"},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.label);
        const int writes = writes_;
        const auto reply = start(c.image, c.mode);
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, Result<std::string>("null"));
        ASSERT_TRUE(job_ended());
        EXPECT_EQ(writes_, writes + 1);
    }
}

}  // namespace
}  // namespace vessik::core
