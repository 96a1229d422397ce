// Powering down the stick that was written, never another that has taken its name (or even its
// device number) since: the disk is held by its sysfs folder from the start of the job, and a
// sysfs tree of the test's own lets one device take another's place between the start and the
// eject, as a stick pulled out and another plugged in would. The node is a real loop device's
// (root), as the disk's node is opened and checked against sysfs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <functional>
#include <optional>

#include "backend/linux/linux_platform.hpp"
#include "support/files.hpp"
#include "support/loop_device.hpp"
#include "support/mounts.hpp"

namespace vessik::testing {
namespace {

namespace linux_os = backend::linux_os;

// A stick's device folder under `sysfs`/devices/`host`, numbered `number`, with its SCSI
// device's delete switch; /dev/block/<number> leads to it.
fs::path plug(const fs::path& sysfs, const std::string& host, const std::string& name,
              const std::string& number) {
    const auto folder = sysfs / "devices" / host / "block" / name;
    fs::remove_all(folder);
    write_file(folder / "dev", number + "\n");
    write_file(folder / "device" / "delete", "");
    fs::create_directories(sysfs / "dev" / "block");
    fs::remove(sysfs / "dev" / "block" / number);
    fs::create_directory_symlink(fs::path("../..") / "devices" / host / "block" / name,
                                 sysfs / "dev" / "block" / number);
    return folder;
}

// A 1 MiB stick on a loop device, whose real node the held disk is checked against.
class EjectHeldDisk : public ::testing::Test {
  protected:
    void SetUp() override {
        VESSIK_NEED_ROOT("for a loop device's node");
        sparse_file(work_ / "stick.img", 1 << 20);
        std::string why;
        loop_ = LoopDevice::attach(work_ / "stick.img", why);
        if (!loop_) GTEST_SKIP() << why;
    }

    ScratchDir work_;
    std::optional<LoopDevice> loop_;
};

TEST_F(EjectHeldDisk, PowersDownOnlyTheStickThatWasWritten) {
    const auto& loop = loop_;
    struct stat node {};
    ASSERT_EQ(::stat(loop->path().c_str(), &node), 0);
    const std::string number =
        std::to_string(major(node.st_rdev)) + ":" + std::to_string(minor(node.st_rdev));
    const backend::Disk stick{loop->path(), loop->name(), 1 << 20, false};
    constexpr const char* replaced = "写入的 U 盘已被拔出或更换";

    struct Case {
        const char* label;
        // What happens between the start of the job and the eject; the folder whose switch
        // must be thrown, or "" for none.
        std::function<fs::path(const fs::path& sysfs, const fs::path& written)> meanwhile;
        std::string expected;  // "" for success
    };
    const Case cases[] = {
        {"the same stick", [](const fs::path&, const fs::path& written) { return written; }, ""},
        {"another stick under the name and number, at another place",
         [&](const fs::path& sysfs, const fs::path&) {
             plug(sysfs, "host7", loop->name(), number);
             return fs::path();
         },
         replaced},
        {"another stick in the very same place",
         [&](const fs::path& sysfs, const fs::path&) {
             plug(sysfs, "host6", loop->name(), number);
             return fs::path();
         },
         replaced},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const ScratchDir sysfs;
        write_file(sysfs / "block" / loop->name() / "dev", number + "\n");
        const auto written = plug(sysfs.path(), "host6", loop->name(), number);
        auto held = linux_os::hold_disk_in(sysfs.path(), stick);
        ASSERT_TRUE(held) << held.error();
        const auto thrown = c.meanwhile(sysfs.path(), written);
        const auto off = linux_os::power_off_held(sysfs.path(), *held);
        EXPECT_EQ(off ? std::string() : off.error(), c.expected);
        for (const auto& host : {"host6", "host7"}) {
            const auto folder = sysfs / "devices" / host / "block" / loop->name();
            if (!fs::exists(folder)) continue;
            EXPECT_EQ(read_file(folder / "device" / "delete"), folder == thrown ? "1" : "")
                << folder;
        }
    }
}

// A node that is not the device sysfs lists under its name is not held at all.
TEST_F(EjectHeldDisk, ANodeThatIsNotTheListedDeviceIsRefused) {
    const auto& loop = loop_;
    const ScratchDir sysfs;
    write_file(sysfs / "block" / loop->name() / "dev", "8:16\n");
    const auto held =
        linux_os::hold_disk_in(sysfs.path(), {loop->path(), loop->name(), 1 << 20, false});
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error(), "目标磁盘状态已改变，请刷新后重试");
}

}  // namespace
}  // namespace vessik::testing
