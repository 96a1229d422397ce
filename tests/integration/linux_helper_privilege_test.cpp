// The privileged helper as a normal user meets it: started for the unprivileged user `nobody`
// (PKEXEC_UID, as pkexec sets it), it writes the image bytes it is sent only to a listed stick
// that matches the request in every detail, never more than the stick holds, and never opens a
// raw image itself (decompressing is the user's process's work), leaving the disk untouched
// otherwise; and the terminal front end, run as that user, writes a loop device through a setuid
// stand-in pkexec of ours, compressed and verified. Needs root, loop devices and a
// setuid-capable /tmp; skips with the reason otherwise.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "backend/tools/process.hpp"
#include "support/cli.hpp"
#include "support/files.hpp"
#include "support/loop_device.hpp"

namespace vessik::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uint64_t MiB = 1 << 20;
constexpr std::uint64_t disk_size = 8 * MiB;

struct ToolResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

ToolResult run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::string& input = {}) {
    const auto ran = backend::run_tool(program, args, input);
    if (!ran) return {};
    return {WIFEXITED(ran->wait_status) ? WEXITSTATUS(ran->wait_status) : -1, ran->out, ran->err};
}

class HelperPrivilege : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the helper for another user";
        const passwd* nobody = ::getpwnam("nobody");
        if (!nobody) GTEST_SKIP() << "no user `nobody` on this system";
        nobody_ = nobody->pw_uid;
        char name[] = "/tmp/vessik-privilege-XXXXXX";
        ASSERT_TRUE(::mkdtemp(name));
        dir_ = name;
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        // The name the test helper's lsblk recognises a stick by.
        random_file(dir_ / "stick.usb-stick", disk_size);
        std::string why;
        stick_ = LoopDevice::attach(dir_ / "stick.usb-stick", why);
        if (!stick_) GTEST_SKIP() << why;
        before_ = read_prefix(stick_->path(), disk_size);
        random_file(dir_ / "image.img", 3 * MiB + 123);
        fs::permissions(dir_ / "image.img", fs::perms::owner_read | fs::perms::owner_write |
                                                fs::perms::group_read | fs::perms::others_read);
    }
    void TearDown() override {
        stick_.reset();
        std::error_code ignored;
        if (!dir_.empty()) fs::remove_all(dir_, ignored);
    }

    json request(const std::string& image) const {
        return {
            {"image", image},
            {"device", {{"path", stick_->path()}, {"name", stick_->name()}, {"size", disk_size}}},
            {"mode", "raw"},
            {"confirmation", stick_->path()}};
    }

    // A raw write of `size` bytes (nothing: unknown) to the stick, as the front end sends it.
    json raw_request(std::optional<std::uint64_t> size) const {
        return {{"raw",
                 {{"devices",
                   {{{"path", stick_->path()}, {"name", stick_->name()}, {"size", disk_size}}}},
                  {"size", size ? json(*size) : json(nullptr)},
                  {"verify", false},
                  {"page", true},
                  {"map", nullptr}}}};
    }

    // `data` in frames as the front end sends it, with the end frame unless `cut`.
    static std::string framed(const std::string& data, bool cut = false) {
        std::string out;
        const auto frame = [&out](std::string_view bytes) {
            const auto n = static_cast<std::uint32_t>(bytes.size());
            for (int shift = 0; shift < 32; shift += 8)
                out.push_back(static_cast<char>(n >> shift));
            out.append(bytes);
        };
        for (std::size_t at = 0; at < data.size(); at += MiB)
            frame(std::string_view(data).substr(at, MiB));
        if (!cut) frame({});
        return out;
    }

    // The helper started as pkexec starts it for `nobody`: root, an empty environment but
    // PKEXEC_UID, the device path as its argument, the request (and the image) on standard input.
    // The input goes through a file: it may be far larger than a pipe holds, and the helper may
    // stop reading it early.
    ToolResult helper(const json& request, const std::string& device,
                      const std::string& data = {}) const {
        write_file(dir_ / "input", request.dump() + "\n" + data);
        return run_program(
            "sh", {"-c", "exec env -i PKEXEC_UID=\"$1\" \"$2\" \"$3\" < \"$4\"", "sh",
                   std::to_string(nobody_), VESSIK_TEST_HELPER, device, (dir_ / "input").string()});
    }

    bool stick_untouched() const { return read_prefix(stick_->path(), disk_size) == before_; }

    uid_t nobody_ = 0;
    fs::path dir_;
    std::optional<LoopDevice> stick_;
    std::string before_;
};

TEST_F(HelperPrivilege, WritesTheBytesItIsSentToTheListedStick) {
    const auto image = read_all(dir_ / "image.img");
    const auto ran = helper(raw_request(image.size()), stick_->path(), framed(image));
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    const std::string device = "{\"device\":\"" + stick_->path() + "\"";
    EXPECT_TRUE(ran.out.starts_with(device + ",\"total\":" + std::to_string(image.size()) +
                                    ",\"written\":1048576}\n"))
        << ran.out;
    EXPECT_TRUE(ran.out.ends_with(device +
                                  ",\"status\":\"镜像已写入，正在刷新 U 盘，请勿拔出……\"}\n" +
                                  device + ",\"done\":true}\n{\"done\":true}\n"))
        << ran.out;
    EXPECT_TRUE(read_prefix(stick_->path(), image.size()) == image);
}

TEST_F(HelperPrivilege, RefusesAndLeavesTheDiskUntouched) {
    // A second loop device that lsblk does not show as a stick.
    sparse_file(dir_ / "internal.img", disk_size);
    std::string why;
    const auto internal = LoopDevice::attach(dir_ / "internal.img", why);
    if (!internal) GTEST_SKIP() << why;

    const auto image = read_all(dir_ / "image.img");
    auto not_a_stick = raw_request(image.size());
    not_a_stick["raw"]["devices"][0]["path"] = internal->path();
    not_a_stick["raw"]["devices"][0]["name"] = internal->name();
    auto other_size = raw_request(image.size());
    other_size["raw"]["devices"][0]["size"] = disk_size + 512;
    auto other_name = raw_request(image.size());
    other_name["raw"]["devices"][0]["name"] = "sdz";

    const std::string on_stick = "{\"device\":\"" + stick_->path() + "\",\"failed\":\"";
    const std::string on_internal = "{\"device\":\"" + internal->path() + "\",\"failed\":\"";
    const std::string job_done = "\"}\n{\"done\":true}\n";
    const struct {
        const char* what;
        json request;
        std::string device;
        std::string data;
        std::string out;
    } cases[] = {
        // Opening and decoding the image is the user's process's work, never root's.
        {"an image path for a raw write", request((dir_ / "image.img").string()), stick_->path(),
         "", "{\"failed\":\"确认信息无效\"}\n"},
        {"disk that is not a listed stick", not_a_stick, internal->path(), framed(image),
         on_internal + "目标磁盘状态已改变，请刷新后重试" + job_done},
        {"differing size", other_size, stick_->path(), framed(image),
         on_stick + "目标磁盘状态已改变，请刷新后重试" + job_done},
        {"differing name", other_name, stick_->path(), framed(image),
         on_stick + "目标磁盘状态已改变，请刷新后重试" + job_done},
        {"announced size larger than the stick", raw_request(disk_size + 1), stick_->path(),
         framed(image), on_stick + "目标磁盘容量小于镜像文件" + job_done},
        {"another disk than the one authorised", raw_request(image.size()), internal->path(),
         framed(image), "{\"failed\":\"确认信息无效\"}\n"},
    };
    const auto internal_before = read_prefix(internal->path(), disk_size);
    for (const auto& c : cases) {
        const auto ran = helper(c.request, c.device, c.data);
        EXPECT_EQ(ran.exit_code, 0) << c.what << ": " << ran.err;
        EXPECT_EQ(ran.out, c.out) << c.what;
        EXPECT_TRUE(stick_untouched()) << c.what;
        EXPECT_TRUE(read_prefix(internal->path(), disk_size) == internal_before) << c.what;
    }
}

// Whatever arrives, the helper writes no byte past the stick's end, and an image whose frames
// stop before their end is never reported as written.
TEST_F(HelperPrivilege, NeverWritesPastTheStickNorCallsACutImageDone) {
    const std::string too_long(disk_size + MiB, 'x');
    const std::string on_stick = "{\"device\":\"" + stick_->path() + "\",\"failed\":\"";
    const struct {
        const char* what;
        std::optional<std::uint64_t> announced;
        std::string data;
        std::string text;
    } cases[] = {
        {"unknown size, longer than the stick", std::nullopt, framed(too_long),
         "写入失败（已写入 8388608 字节）: No space left on device (os error 28)"},
        {"frames cut short", std::nullopt, framed(std::string(2 * MiB, 'y'), /*cut=*/true),
         "镜像数据传输中断"},
    };
    for (const auto& c : cases) {
        const auto ran = helper(raw_request(c.announced), stick_->path(), c.data);
        EXPECT_EQ(ran.exit_code, 0) << c.what << ": " << ran.err;
        EXPECT_TRUE(ran.out.ends_with(on_stick + c.text + "\"}\n{\"done\":true}\n"))
            << c.what << ": " << ran.out;
        EXPECT_EQ(ran.out.find("刷新"), std::string::npos) << c.what << ": flushed as if done";
    }
}

// The terminal front end as `nobody`, with our setuid stand-in pkexec first on its PATH.
class FrontEndAsUser : public HelperPrivilege {
  protected:
    void SetUp() override {
        HelperPrivilege::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        struct statvfs fs_info {};
        ASSERT_EQ(::statvfs(dir_.c_str(), &fs_info), 0);
        if (fs_info.f_flag & ST_NOSUID) GTEST_SKIP() << dir_ << " is mounted nosuid";
        fs::create_directories(dir_ / "bin");
        fs::permissions(dir_ / "bin", fs::perms::owner_all | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
        pkexec_ = dir_ / "bin" / "pkexec";
        const auto built = run_program("cc", {"-o", pkexec_.string(), VESSIK_PKEXEC_SOURCE});
        if (built.exit_code != 0) GTEST_SKIP() << "cannot build the stand-in pkexec: " << built.err;
        ASSERT_EQ(::chown(pkexec_.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(pkexec_.c_str(), 04755), 0);
    }

    // vessik-cli as `nobody`, asking for the job as the page does; the test build's CLI finds
    // the test helper beside it.
    ToolResult cli_as_nobody(const std::string& image) const {
        const std::string path = (dir_ / "bin").string() +
                                 ":" VESSIK_FAKES_DIR "/helper-path:/usr/sbin:/usr/bin:/sbin:/bin";
        return run_program(
            "setpriv", {"--reuid=" + std::to_string(nobody_), "--regid=" + std::to_string(nobody_),
                        "--clear-groups", "env", "-i", "PATH=" + path, VESSIK_TEST_CLI, "invoke",
                        "start_job", request(image).dump()});
    }

    // `vessik-cli write` as `nobody`.
    ToolResult write_as_nobody(const std::string& image,
                               const std::vector<std::string>& extra = {}) const {
        const std::string path = (dir_ / "bin").string() +
                                 ":" VESSIK_FAKES_DIR "/helper-path:/usr/sbin:/usr/bin:/sbin:/bin";
        std::vector<std::string> args{"--reuid=" + std::to_string(nobody_),
                                      "--regid=" + std::to_string(nobody_),
                                      "--clear-groups",
                                      "env",
                                      "-i",
                                      "PATH=" + path,
                                      std::string("LC_ALL=") + chinese_locale,
                                      VESSIK_TEST_CLI,
                                      "write",
                                      image,
                                      stick_->path(),
                                      "--yes"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_program("setpriv", args);
    }

    // image.img compressed with xz, readable by everyone.
    fs::path xz_image() const {
        const auto ran =
            run_program("sh", {"-c", "xz -0 -c '" + (dir_ / "image.img").string() + "' > '" +
                                         (dir_ / "image.img.xz").string() + "' && chmod 644 '" +
                                         (dir_ / "image.img.xz").string() + "'"});
        EXPECT_EQ(ran.exit_code, 0) << ran.err;
        return dir_ / "image.img.xz";
    }

    std::string last_status(const ToolResult& ran) const {
        const auto last = ran.out.rfind('\n', ran.out.size() - 2);
        const auto job = json::parse(ran.out.substr(last == std::string::npos ? 0 : last + 1));
        return job.at("status").get<std::string>();
    }

    fs::path pkexec_;
};

TEST_F(FrontEndAsUser, WritesTheStickThroughPkexecAndTheHelper) {
    const auto ran = cli_as_nobody((dir_ / "image.img").string());
    ASSERT_EQ(ran.exit_code, 0) << ran.err;
    EXPECT_EQ(last_status(ran), "制作完成，请安全弹出设备。") << ran.out;
    const auto image = read_all(dir_ / "image.img");
    EXPECT_TRUE(read_prefix(stick_->path(), image.size()) == image);
    EXPECT_EQ(read_file(pkexec_.string() + ".log"), std::to_string(nobody_) + "\t" +
                                                        fs::canonical(VESSIK_TEST_HELPER).string() +
                                                        "\t" + stick_->path() + "\n");
}

TEST_F(FrontEndAsUser, WriteVerbWritesThePlainImageThroughTheHelper) {
    const auto ran = write_as_nobody((dir_ / "image.img").string());
    ASSERT_EQ(ran.exit_code, 0) << ran.err;
    EXPECT_TRUE(ran.out.ends_with("制作完成，请安全弹出设备。\n")) << ran.out;
    const auto image = read_all(dir_ / "image.img");
    EXPECT_TRUE(read_prefix(stick_->path(), image.size()) == image);
    EXPECT_TRUE(read_file(pkexec_.string() + ".log").starts_with(std::to_string(nobody_) + "\t"));
}

// The image is decoded in the user's process and only its bytes reach the helper: a compressed
// image is written decompressed, and read back, with one authorisation; the page's job given
// an .img.xz no longer puts the compressed bytes on the stick.
TEST_F(FrontEndAsUser, CompressedImageIsDecodedAsTheUserAndWrittenThroughTheHelper) {
    const auto xz = xz_image();
    const auto image = read_all(dir_ / "image.img");
    const struct {
        const char* what;
        bool page;
    } cases[] = {{"write --verify", false}, {"the page's start_job", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        fs::remove(pkexec_.string() + ".log", ignored);
        random_file(dir_ / "noise", disk_size);
        write_file(stick_->path(), read_all(dir_ / "noise"));
        const auto ran = c.page ? cli_as_nobody(xz.string())
                                : write_as_nobody(xz.string(), {"--verify", "--json"});
        ASSERT_EQ(ran.exit_code, 0) << ran.err;
        if (c.page) {
            EXPECT_EQ(last_status(ran), "制作完成，请安全弹出设备。") << ran.out;
        } else {
            const auto last =
                json::parse(ran.out.substr(ran.out.rfind('\n', ran.out.size() - 2) + 1));
            EXPECT_EQ(last, (json{{"event", "done"},
                                  {"text", "制作完成，请安全弹出设备。"},
                                  {"verified", true}}));
        }
        EXPECT_TRUE(read_prefix(stick_->path(), image.size()) == image)
            << "the stick does not hold the decompressed image";
        EXPECT_EQ(read_file(pkexec_.string() + ".log"),
                  std::to_string(nobody_) + "\t" + fs::canonical(VESSIK_TEST_HELPER).string() +
                      "\t" + stick_->path() + "\n")
            << "not one authorisation";
    }
}

TEST_F(FrontEndAsUser, RefusalsReachTheUserAndTheStickStaysUntouched) {
    random_file(dir_ / "secret.img", MiB);
    fs::permissions(dir_ / "secret.img", fs::perms::owner_read | fs::perms::owner_write);
    auto ran = cli_as_nobody((dir_ / "secret.img").string());
    EXPECT_EQ(last_status(ran), "无法读取镜像: Permission denied (os error 13)") << ran.out;

    for (const char* answer : {"126", "127"}) {
        write_file(pkexec_.string() + ".answer", answer);
        ran = cli_as_nobody((dir_ / "image.img").string());
        EXPECT_EQ(last_status(ran), "需要管理员权限") << ran.out;
    }
    EXPECT_TRUE(stick_untouched());
}

}  // namespace
}  // namespace vessik::testing
