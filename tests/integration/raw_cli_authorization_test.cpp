// One authorization for a whole job on the macOS platform: vessik-cli asks the stand-in
// authorization once for the rights to every disk of the job, then opens each disk through the
// stand-in authopen with the job's external form on its standard input (-extauth), which asks
// nothing; a refused authorization fails the job before any disk is touched; a form for one disk
// opens no other. The disks' nodes under /dev lead to sparse files: making them needs root.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "backend/macos/authopen.hpp"
#include "backend/macos/disk_authorization.hpp"
#include "support/cli.hpp"
#include "support/files.hpp"
#include "support/raw_rig.hpp"

namespace vessik::testing {
namespace {

constexpr std::uint64_t disk_size = 4 * MiB;

// Nodes /dev/<name> and /dev/r<name> leading to `target`, removed when it goes.
class DiskNode {
  public:
    DiskNode(std::string name, const fs::path& target, std::string& why) : name_(std::move(name)) {
        for (const auto& link : {node(), raw_node()}) {
            std::error_code error;
            fs::create_symlink(target, link, error);
            if (error) why = "cannot create " + link + ": " + error.message();
        }
    }
    ~DiskNode() {
        std::error_code ignored;
        fs::remove(node(), ignored);
        fs::remove(raw_node(), ignored);
    }
    DiskNode(const DiskNode&) = delete;
    DiskNode& operator=(const DiskNode&) = delete;

    const std::string& name() const { return name_; }
    std::string node() const { return "/dev/" + name_; }
    std::string raw_node() const { return "/dev/r" + name_; }

  private:
    std::string name_;
};

class JobAuthorization : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to create disk nodes under /dev";
        std::vector<std::pair<std::string, std::string>> listed;
        for (int i = 0; i < 3; ++i) {
            const auto backing = rig_.dir() / ("disk" + std::to_string(i));
            sparse_file(backing, disk_size);
            std::string why;
            disks_.push_back(
                std::make_unique<DiskNode>(rig_.name() + "d" + std::to_string(i), backing, why));
            if (!why.empty()) GTEST_SKIP() << why;
            backings_.push_back(backing);
            listed.emplace_back(disks_.back()->name(), integer(disk_size));
            rig_.answer("diskutil", {"unmountDisk", disks_.back()->node()},
                        {{"stdout", "Unmount of all volumes was successful\n"}});
        }
        rig_.list_disks(listed);
        image_ = rig_.dir() / "image.img";
        random_file(image_, MiB + 123);
    }

    CliRun write(std::size_t disks, const std::vector<std::string>& options = {},
                 const std::string& locale = chinese_locale) const {
        std::vector<std::string> args{"write", image_.string()};
        for (std::size_t i = 0; i < disks; ++i) args.push_back(disks_[i]->node());
        args.push_back("--yes");
        args.insert(args.end(), options.begin(), options.end());
        return run_cli(VESSIK_CLI_MACOS, args, locale);
    }

    bool untouched(std::size_t disk) const {
        return read_prefix(backings_[disk], disk_size) == std::string(disk_size, '\0');
    }

    // The grants the stand-in authority still holds: every file but its dialogs and answer.
    std::size_t grants_left() const {
        std::size_t left = 0;
        for (const auto& entry : fs::directory_iterator(rig_.authority()))
            if (entry.path().filename() != "dialogs" && entry.path().filename() != "answer") ++left;
        return left;
    }

    RawRig rig_;
    std::vector<std::unique_ptr<DiskNode>> disks_;
    std::vector<fs::path> backings_;
    fs::path image_;
};

TEST_F(JobAuthorization, AVerifiedWriteToThreeDisksShowsOneDialog) {
    const auto run = write(3, {"--verify"});

    EXPECT_EQ(run.exit_code, 0) << run.err;
    const auto image = read_all(image_);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(read_prefix(backings_[i], image.size()) == image) << "disk " << i;
    // One dialog, for the write rights of the three raw nodes at once; none from authopen.
    std::string dialog = "authorization";
    for (const auto& disk : disks_) dialog += "\tsys.openfile.readwrite." + disk->raw_node();
    EXPECT_EQ(rig_.dialogs(), std::vector<std::string>{dialog});
    // Each disk opened once, read-write, with the job's authorization: the read-back goes
    // through the same descriptor.
    auto opened = rig_.calls_of("authopen");
    std::ranges::sort(opened);
    std::vector<std::vector<std::string>> expected;
    expected.reserve(disks_.size());
    for (const auto& disk : disks_)
        expected.push_back(
            {"-stdoutpipe", "-extauth", "-o", std::to_string(O_RDWR), disk->raw_node()});
    EXPECT_EQ(opened, expected);
    // The job's rights were destroyed with it.
    EXPECT_EQ(grants_left(), 0u);
}

TEST_F(JobAuthorization, ARefusedAuthorizationTouchesNoDisk) {
    const struct {
        int status;
        const char* text;
        const char* english;
    } cases[] = {
        {-60006, "未获得管理员授权，没有改动任何磁盘。",
         "Administrator authorization was refused or cancelled; no disk was changed."},
        {-60005, "未获得管理员授权，没有改动任何磁盘。",
         "Administrator authorization was refused or cancelled; no disk was changed."},
        {-60007, "无法请求管理员授权（错误 -60007），没有改动任何磁盘。",
         "Cannot ask for administrator authorization (error -60007); no disk was changed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        rig_.answer_authorization(c.status);

        const auto run = write(3);
        const auto english = write(3, {}, english_locale);

        EXPECT_EQ(run.exit_code, 1);
        EXPECT_NE(run.err.find(c.text), std::string::npos) << run.err;
        EXPECT_NE(english.err.find(c.english), std::string::npos) << english.err;
        for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(untouched(i)) << "disk " << i;
        // Nothing was unmounted or opened, and only the one dialog was shown per run.
        EXPECT_EQ(rig_.calls_of("authopen").size(), 0u);
        const auto diskutil = rig_.calls_of("diskutil");
        EXPECT_TRUE(std::ranges::none_of(
            diskutil, [](const auto& args) { return args.front() == "unmountDisk"; }));
        EXPECT_EQ(grants_left(), 0u);
    }
    EXPECT_EQ(rig_.dialogs().size(), 2 * std::size(cases));
}

// The external form names the rights it grants: given a form for disk A, the stand-in authopen
// refuses disk B, asks nothing, and the write fails with the open's text, B untouched.
TEST_F(JobAuthorization, AFormForOneDiskOpensNoOther) {
    const auto rights =
        backend::macos::authorize({backend::macos::read_write_right(disks_[0]->raw_node())});
    ASSERT_TRUE(rights) << rights.error();
    const backend::macos::MacosPlatform job(stand_in_tools(), rights->get());

    const auto b =
        run_writer(job, image_.string(), {disks_[1]->node(), disks_[1]->name(), disk_size, false});
    ASSERT_FALSE(b.outcome);
    EXPECT_EQ(b.outcome.error(),
              "无法打开目标磁盘: Permission denied (os error 13)。请检查管理员权限并卸载目标卷。");
    EXPECT_TRUE(untouched(1));
    // Read-only is another right than read-write: the form does not grant it either.
    EXPECT_FALSE(backend::macos::authopen(stand_in_tools(), disks_[0]->raw_node(),
                                          backend::macos::Access::read, rights->get()));
    // Disk A itself opens with it.
    EXPECT_TRUE(job.open_for_writing({disks_[0]->node(), disks_[0]->name(), disk_size, false}));
    EXPECT_EQ(rig_.dialogs().size(), 1u);  // the authorization's own, nothing from authopen
}

// The page's job is one disk: it too is asked for once, before the disk is touched, and opened
// with the job's authorization.
TEST_F(JobAuthorization, ThePagesRawJobAsksOnce) {
    const auto& disk = *disks_[0];
    const nlohmann::json request{
        {"image", image_.string()},
        {"device", {{"path", disk.node()}, {"name", disk.name()}, {"size", disk_size}}},
        {"mode", "raw"},
        {"confirmation", disk.node()}};

    const auto run = run_cli(VESSIK_CLI_MACOS, {"invoke", "start_job", request.dump()});

    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto last = nlohmann::json::parse(run.out.substr(run.out.find('\n') + 1));
    EXPECT_EQ(last["error"], false) << run.out;
    const auto image = read_all(image_);
    EXPECT_TRUE(read_prefix(backings_[0], image.size()) == image);
    EXPECT_EQ(rig_.dialogs(),
              std::vector<std::string>{"authorization\tsys.openfile.readwrite." + disk.raw_node()});
    EXPECT_EQ(rig_.calls_of("authopen"),
              (std::vector<std::vector<std::string>>{
                  {"-stdoutpipe", "-extauth", "-o", std::to_string(O_RDWR), disk.raw_node()}}));
    EXPECT_EQ(grants_left(), 0u);
}

}  // namespace
}  // namespace vessik::testing
