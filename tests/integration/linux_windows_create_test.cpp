// The installer pipeline on the macOS platform against a medium that only Linux can make here
// (a FUSE file of ours under a loop device, formatted ext4): write-back errors of the copy.
#include <sys/mount.h>

#include "support/eio_mount.hpp"
#include "support/loop_device.hpp"
#include "windows_create_rig.hpp"

namespace vessik::windows_media {
namespace {

namespace fs = std::filesystem;
using namespace vessik::testing;
using Create = CreateRig;

// The volume is ext4 on a medium of ours that accepts its file system and then fails every write
// past 16 MiB: each copied file is forced to the medium before it is closed, so the first that
// does not get there ends the job, where close and the final sync would have said nothing.
TEST_F(Create, WriteBackErrorsOfTheCopyEndTheJobAsFailed) {
    VESSIK_NEED_ROOT();
    std::string why;
    const EioMount medium(env_.dir(), 64 << 20, 64 << 20, why);
    if (!medium) GTEST_SKIP() << why;
    const auto volume = LoopDevice::attach(medium.file(), why);
    if (!volume) GTEST_SKIP() << why;
    const auto made = backend::run_tool(
        "mkfs.ext4",
        {"-q", "-F", "-O", "^has_journal", "-E", "nodiscard,lazy_itable_init=0", volume->path()});
    ASSERT_TRUE(made && made->succeeded());
    fs::create_directories(volume_);
    ASSERT_EQ(::mount(volume->path().c_str(), volume_.c_str(), "ext4", 0, nullptr), 0);
    const struct Unmount {
        fs::path dir;
        ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
    } unmount{volume_};
    ASSERT_TRUE(medium.set_limit(16 << 20));
    std::string bytes(12 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 2654435761u >> 11);
    write_file(tree_ / "support" / "a.cab", bytes);
    write_file(tree_ / "support" / "b.cab", bytes);
    target_.size = 16'000'000'000;
    ordinary_machine();

    const auto result = run();
    EXPECT_EQ(outcome_text(result.outcome), "复制失败: Input/output error (os error 5)");
    EXPECT_TRUE(env_.calls_of("sync").empty()) << "the job went on after the failure";
    expect_released(mount_dir());
}

}  // namespace
}  // namespace vessik::windows_media
