// vessik-cli write on the macOS platform, end to end: the stand-in diskutil lists a disk whose
// node leads to a real loop device, and the CLI writes it with the platform's tools.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "support/cli.hpp"
#include "support/files.hpp"
#include "support/loop_device.hpp"
#include "support/raw_rig.hpp"

namespace vessik::testing {
namespace {

CliRun run_cli(const std::vector<std::string>& args) {
    return testing::run_cli(VESSIK_CLI_MACOS, args);
}

class RawCli : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        sparse_file(rig_.dir() / "backing", disk_size);
        loop_ = LoopDevice::attach(rig_.dir() / "backing", why);
        if (!loop_) GTEST_SKIP() << why;
        device_ = loop_->path();
        if (!rig_.link_node(device_, why)) GTEST_SKIP() << why;
        rig_.list_disk(disk_size);
    }

    static constexpr std::uint64_t disk_size = 6 * MiB;
    RawRig rig_;
    std::optional<LoopDevice> loop_;
    std::string device_;  // the loop device's node
};

TEST_F(RawCli, WritesTheImageAndPrintsTheFinalStatus) {
    const auto image = rig_.dir() / "image.img";
    random_file(image, 4 * MiB + 1000);

    // The macOS platform's read-back (F_NOCACHE where the system has it) reads the node too.
    const auto run = run_cli({"write", image.string(), rig_.node(), "--yes", "--verify"});

    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "制作完成，请安全弹出设备。\n");
    EXPECT_TRUE(read_prefix(device_, 4 * MiB + 1000) == read_all(image));
    const auto calls = rig_.calls_of("diskutil");
    EXPECT_NE(std::ranges::find(calls, std::vector<std::string>{"unmountDisk", rig_.node()}),
              calls.end());
    // Afterwards a fresh inventory tells whether the stick may be pulled out.
    EXPECT_EQ(calls.back(), (std::vector<std::string>{"list", "-plist", "external", "physical"}));
    EXPECT_TRUE(run.err.ends_with("现在可以拔出 U 盘。\n")) << run.err;
    // The raw node, opened once, read-write, with the job's authorization: the copy and then
    // the read-back go through it.
    EXPECT_EQ(rig_.calls_of("authopen"),
              (std::vector<std::vector<std::string>>{
                  {"-stdoutpipe", "-extauth", "-o", std::to_string(O_RDWR), rig_.raw_node()}}));
}

// The user cancels the system's password dialog, or is not an administrator: authopen exits
// non-zero and opens nothing.
TEST_F(RawCli, RefusedAuthorisationLeavesTheDiskUntouched) {
    const auto image = rig_.dir() / "image.img";
    random_file(image, MiB);
    rig_.answer("authopen", nullptr, {{"exit", 1}});

    const auto run = run_cli({"write", image.string(), rig_.node(), "--yes"});

    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(
        run.err.ends_with("无法打开目标磁盘: Permission denied (os error 13)。"
                          "请检查管理员权限并卸载目标卷。\n"))
        << run.err;
    EXPECT_EQ(read_prefix(device_, disk_size), std::string(disk_size, '\0'));
}

TEST_F(RawCli, FailedJobExitsOneWithItsText) {
    const auto image = rig_.dir() / "image.img";
    sparse_file(image, disk_size + 1);

    const auto run = run_cli({"write", image.string(), rig_.node(), "--yes"});

    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.ends_with("目标磁盘容量小于镜像文件\n")) << run.err;
    // The CLI's list only: the writer refuses before taking an inventory of its own.
    EXPECT_EQ(rig_.calls_of("diskutil").size(), 1u);
}

TEST_F(RawCli, WithoutConfirmationNothingIsWritten) {
    const auto image = rig_.dir() / "image.img";
    random_file(image, MiB);

    // Standard input is at end of file: nobody typed the device path.
    const auto run =
        testing::run_cli(VESSIK_CLI_MACOS, {"write", image.string(), rig_.node()}, english_locale);

    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.err.ends_with("not confirmed; nothing was written\n")) << run.err;
    for (const auto& call : rig_.calls_of("diskutil")) EXPECT_EQ(call.at(0), "list");
    EXPECT_EQ(read_prefix(device_, MiB), std::string(MiB, '\0'));
}

// Writes a MiB with --eject, diskutil eject answering `answer`; the run, once the image is on
// the stick and eject was the last thing asked of diskutil.
CliRun write_and_eject(RawRig& rig, const std::string& device, const nlohmann::json& answer) {
    const auto image = rig.dir() / "image.img";
    random_file(image, MiB);
    rig.answer("diskutil", {"eject", rig.node()}, answer);
    const auto run = run_cli({"write", image.string(), rig.node(), "-y", "--eject"});
    EXPECT_TRUE(read_prefix(device, MiB) == read_all(image));
    const auto calls = rig.calls_of("diskutil");
    const std::vector<std::string> eject{"eject", rig.node()};
    EXPECT_TRUE(!calls.empty() && calls.back() == eject);
    return run;
}

TEST_F(RawCli, EjectPowersTheWrittenStickDown) {
    const auto run = write_and_eject(rig_, device_, {{"stdout", "Disk ejected\n"}});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(run.err.ends_with("U 盘已断电，现在可以拔出。\n")) << run.err;
}

TEST_F(RawCli, AStickThatCannotBeEjectedFailsTheWriteThatAskedForIt) {
    const auto run = write_and_eject(rig_, device_, {{"exit", 1}, {"stderr", "Disk busy\n"}});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.err.ends_with("制作完成，但 U 盘未断电: diskutil 失败: Disk busy\n\n"))
        << run.err;
}

}  // namespace
}  // namespace vessik::testing
