// The macOS platform's terminal front end as a user without rights: run as `nobody`, it opens
// the disk through authopen, here a setuid-root stand-in of ours found through the stand-in
// folder of its fixed tool path, and writes a loop device; a refused authorisation leaves the
// disk untouched, and so does an authopen that opens with the user's rights only. Needs root,
// loop devices and a /tmp that honours setuid; skips with the reason otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "backend/tools/process.hpp"
#include "support/cli.hpp"
#include "support/files.hpp"
#include "support/loop_device.hpp"
#include "support/raw_rig.hpp"

namespace vessik::testing {
namespace {

constexpr std::uint64_t disk_size = 8 * MiB;
constexpr auto shared_read = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec;

struct Ran {
    int exit_code = -1;
    std::string out;
    std::string err;
};

class AuthopenAsUser : public ::testing::Test {
  protected:
    void SetUp() override {
        const passwd* nobody = ::getpwnam("nobody");
        if (!nobody) GTEST_SKIP() << "no user `nobody` on this system";
        nobody_ = nobody->pw_uid;
        std::string why;
        sparse_file(rig_.dir() / "backing", disk_size);
        loop_ = LoopDevice::attach(rig_.dir() / "backing", why);
        if (!loop_) GTEST_SKIP() << why;
        device_ = loop_->path();
        if (!rig_.link_node(device_, why)) GTEST_SKIP() << why;
        struct statvfs fs_info {};
        ASSERT_EQ(::statvfs(rig_.dir().c_str(), &fs_info), 0);
        if (fs_info.f_flag & ST_NOSUID) GTEST_SKIP() << rig_.dir() << " is mounted nosuid";
        rig_.list_disk(disk_size);

        // The user reaches the scenario, the image and the stand-ins' log, and nothing else.
        fs::permissions(rig_.dir(), shared_read);
        fs::permissions(rig_.bin(), shared_read);
        // The user's stand-in authorization keeps its grants where the setuid authopen reads them.
        fs::permissions(rig_.authority(), fs::perms::all | fs::perms::sticky_bit);
        write_file(rig_.dir() / "calls.log", "");
        fs::permissions(rig_.dir() / "calls.log", fs::perms::all & ~fs::perms::owner_exec &
                                                      ~fs::perms::group_exec &
                                                      ~fs::perms::others_exec);
        random_file(rig_.dir() / "image.img", 3 * MiB + 123);
        fs::permissions(rig_.dir() / "image.img",
                        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }

    // The stand-in authopen with root's rights, as the test's own script of that name.
    void install_setuid_authopen() {
        authopen_ = rig_.bin() / "authopen";
        const auto built =
            backend::run_tool("cc", {"-o", authopen_.string(), VESSIK_AUTHOPEN_SOURCE});
        if (!built || !built->succeeded())
            GTEST_SKIP() << "cannot build the stand-in authopen: " << (built ? built->err : "");
        ASSERT_EQ(::chown(authopen_.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(authopen_.c_str(), 04755), 0);
    }

    // `vessik-cli write` on the macOS platform as `nobody`, with nothing from our environment
    // but where the stand-ins keep their scenario, their log and the test's own scripts.
    Ran write_as_nobody(const std::vector<std::string>& options = {}) const {
        std::vector<std::string> args{
            "--reuid=" + std::to_string(nobody_),
            "--regid=" + std::to_string(nobody_),
            "--clear-groups",
            "env",
            "-i",
            "PATH=/usr/bin:/bin",
            std::string("LC_ALL=") + chinese_locale,
            "VESSIK_FAKE_SCENARIO=" + (rig_.dir() / "scenario.json").string(),
            "VESSIK_FAKE_LOG=" + (rig_.dir() / "calls.log").string(),
            "VESSIK_FAKE_BIN=" + rig_.bin().string(),
            "VESSIK_STAND_IN_AUTHORITY=" + rig_.authority().string(),
            VESSIK_CLI_MACOS,
            "write",
            (rig_.dir() / "image.img").string(),
            rig_.node(),
            "--yes"};
        args.insert(args.end(), options.begin(), options.end());
        const auto ran = backend::run_tool("setpriv", args);
        if (!ran) return {};
        return {WIFEXITED(ran->wait_status) ? WEXITSTATUS(ran->wait_status) : -1, ran->out,
                ran->err};
    }

    bool disk_untouched() const {
        return read_prefix(device_, disk_size) == std::string(disk_size, '\0');
    }

    uid_t nobody_ = 0;
    RawRig rig_;
    std::optional<LoopDevice> loop_;
    std::string device_;  // the loop device's node
    fs::path authopen_;
};

TEST_F(AuthopenAsUser, WritesTheRawNodeThroughAuthopen) {
    install_setuid_authopen();
    if (IsSkipped() || HasFatalFailure()) return;

    const auto ran = write_as_nobody();

    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    EXPECT_TRUE(ran.out.ends_with("制作完成，请安全弹出设备。\n")) << ran.out;
    const auto image = read_all(rig_.dir() / "image.img");
    EXPECT_TRUE(read_prefix(device_, image.size()) == image);
    EXPECT_EQ(read_file(authopen_.string() + ".log"),
              std::to_string(nobody_) + "\t-stdoutpipe\t-extauth\t-o\t" + std::to_string(O_RDWR) +
                  "\t" + rig_.raw_node() + "\n");
    // One dialog, the job's authorization, which the setuid authopen honoured.
    EXPECT_EQ(rig_.dialogs(),
              std::vector<std::string>{"authorization\tsys.openfile.readwrite." + rig_.raw_node()});
    // The disk tools ran as the user too, unprivileged.
    const auto calls = rig_.calls_of("diskutil");
    EXPECT_NE(std::ranges::find(calls, std::vector<std::string>{"unmountDisk", rig_.node()}),
              calls.end());
}

TEST_F(AuthopenAsUser, VerifiedWriteReadsBackThroughTheOneOpen) {
    // Closing the raw node's last writer makes macOS probe and mount the stick before a second
    // open could read it back, and a second open would ask for the password again: the write's
    // own open, asked for once, also reads back.
    install_setuid_authopen();
    if (IsSkipped() || HasFatalFailure()) return;

    const auto ran = write_as_nobody({"--verify", "--json"});

    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    EXPECT_NE(ran.out.find("\"event\":\"verify\""), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find("\"verified\":true"), std::string::npos) << ran.out;
    EXPECT_EQ(read_file(authopen_.string() + ".log"),
              std::to_string(nobody_) + "\t-stdoutpipe\t-extauth\t-o\t" + std::to_string(O_RDWR) +
                  "\t" + rig_.raw_node() + "\n");
}

TEST_F(AuthopenAsUser, RefusalOrTheUsersOwnRightsLeaveTheDiskUntouched) {
    const std::string refused =
        "无法打开目标磁盘: Permission denied (os error 13)。请检查管理员权限并卸载目标卷。\n";
    {
        SCOPED_TRACE("an authopen with the user's rights only");
        const auto ran = write_as_nobody();
        EXPECT_EQ(ran.exit_code, 1);
        EXPECT_TRUE(ran.err.ends_with(refused)) << ran.err;
        EXPECT_TRUE(disk_untouched());
    }
    install_setuid_authopen();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* status : {"1", "2"}) {
        SCOPED_TRACE(std::string("authopen refused with status ") + status);
        write_file(authopen_.string() + ".answer", status);
        const auto ran = write_as_nobody();
        EXPECT_EQ(ran.exit_code, 1);
        EXPECT_TRUE(ran.err.ends_with(refused)) << ran.err;
        EXPECT_TRUE(disk_untouched());
    }
}

}  // namespace
}  // namespace vessik::testing
