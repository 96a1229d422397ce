// The privileged helper as a normal user meets it: started for the unprivileged user `nobody`
// The privileged helper as a normal user meets it: started for the unprivileged user `nobody`
// (PKEXEC_UID, as pkexec sets it), it writes the image bytes it is sent only to a listed stick
// that matches the request in every detail, never more than the stick holds, and never opens a
// raw image itself (decompressing is the user's process's work), leaving the disk untouched
// otherwise; and the terminal front end, run as that user, writes a loop device through a setuid
// stand-in pkexec of ours, compressed and verified. The helper is beyond the terminal's signals:
// Ctrl-C is the front end's clean stop, a closed terminal ends the front end and with it the
// image's stream, which the helper ends cleanly as failed, and SIGTERM to the helper ends the job
// as failed with a line that says so. Needs root, loop devices and a setuid-capable /tmp; skips
// with the reason otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "backend/tools/cloexec_pipe.hpp"
#include "backend/tools/process.hpp"
#include "backend/tools/spawn_actions.hpp"
#include "backend/util/system_error.hpp"
#include "backend/util/unique_fd.hpp"
#include "backend/write/event.hpp"
#include "support/cli.hpp"
#include "support/files.hpp"
#include "support/loop_device.hpp"
#include "support/write_throttle.hpp"

extern char** environ;

namespace vessik::testing {
namespace {

// The fixtures' stick is there in every test body: SetUp skips the test when it cannot be had,
// which the optional-access check cannot follow.
// NOLINTBEGIN(bugprone-unchecked-optional-access)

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

// The helper's first line, before any check.
const std::string checking = "{\"status\":\"正在检查设备……\"}\n";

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

    // `data` in frames of `frame` bytes as the front end sends it, with the end frame unless
    // `cut`.
    static std::string framed(const std::string& data, bool cut = false,
                              std::size_t frame_bytes = MiB) {
        std::string out;
        const auto frame = [&out](std::string_view bytes) {
            const auto n = static_cast<std::uint32_t>(bytes.size());
            for (int shift = 0; shift < 32; shift += 8)
                out.push_back(static_cast<char>(n >> shift));
            out.append(bytes);
        };
        for (std::size_t at = 0; at < data.size(); at += frame_bytes)
            frame(std::string_view(data).substr(at, frame_bytes));
        if (!cut) frame({});
        return out;
    }

    // The helper started as pkexec starts it for `nobody`: root, an empty environment but
    // PKEXEC_UID, the task and the device path as its arguments, the request (and the image) on
    // standard input. The input goes through a file: it may be far larger than a pipe holds,
    // and the helper may stop reading it early.
    ToolResult helper(const json& request, const std::string& device, const std::string& data = {},
                      const std::string& task = "write") const {
        write_file(dir_ / "input", request.dump() + "\n" + data);
        return run_program(
            "sh",
            {"-c", "exec env -i PKEXEC_UID=\"$1\" \"$2\" \"$3\" \"$4\" < \"$5\"", "sh",
             std::to_string(nobody_), VESSIK_TEST_HELPER, task, device, (dir_ / "input").string()});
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
    EXPECT_TRUE(ran.out.starts_with(checking + device + ",\"total\":" +
                                    std::to_string(image.size()) + ",\"written\":1048576}\n"))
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
    // Mode windows with a boot manager the helper does not know: refused before any check.
    auto windows = request((dir_ / "image.img").string());
    windows["mode"] = "windows";
    auto boot_manager_2011 = windows;
    boot_manager_2011["boot_manager"] = "2011";
    auto boot_manager_number = windows;
    boot_manager_number["boot_manager"] = 2023;

    const std::string on_stick = "{\"device\":\"" + stick_->path() + "\",\"failed\":\"";
    const std::string on_internal = "{\"device\":\"" + internal->path() + "\",\"failed\":\"";
    const std::string job_done = "\"}\n{\"done\":true}\n";
    const std::string refused = "{\"failed\":\"确认信息无效\"}\n";
    const json restore{
        {"restore",
         {{"device", {{"path", stick_->path()}, {"name", stick_->name()}, {"size", disk_size}}},
          {"label", "VESSIK"}}}};
    auto powering_off = raw_request(image.size());
    powering_off["raw"]["eject"] = true;
    const struct {
        const char* what;
        json request;
        std::string device;
        std::string data;
        std::string out;
        std::string task = "write";  // what the authentication dialog said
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
        // The dialog's action, chosen by the task, said what would be done: nothing else is.
        {"a restore where a write was authorised", restore, stick_->path(), "", refused},
        {"a write where a restore was authorised", raw_request(image.size()), stick_->path(),
         framed(image), refused, "restore"},
        {"a power-down that was not authorised", powering_off, stick_->path(), framed(image),
         refused},
        {"no power-down where one was authorised", raw_request(image.size()), stick_->path(),
         framed(image), refused, "write-and-power-off"},
        {"a job where a restore was authorised", request((dir_ / "image.img").string()),
         stick_->path(), "", refused, "restore"},
        {"a boot manager other than 2023", boot_manager_2011, stick_->path(), "",
         "{\"failed\":\"确认信息无效\"}\n"},
        {"a boot manager that is not a text", boot_manager_number, stick_->path(), "",
         "{\"failed\":\"确认信息无效\"}\n"},
    };
    const auto internal_before = read_prefix(internal->path(), disk_size);
    for (const auto& c : cases) {
        const auto ran = helper(c.request, c.device, c.data, c.task);
        EXPECT_EQ(ran.exit_code, 0) << c.what << ": " << ran.err;
        // The first line comes before any check: the front end learns that authentication is
        // over.
        EXPECT_EQ(ran.out, checking + c.out) << c.what;
        EXPECT_TRUE(stick_untouched()) << c.what;
        EXPECT_TRUE(read_prefix(internal->path(), disk_size) == internal_before) << c.what;
    }  // A task the helper does not know is a usage error before anything is read or checked.
    for (const char* task : {"erase", ""}) {
        const auto ran = helper(raw_request(image.size()), stick_->path(), framed(image), task);
        EXPECT_EQ(ran.exit_code, 2) << task;
        EXPECT_EQ(ran.out, "") << task;
        EXPECT_TRUE(stick_untouched()) << task;
    }
}

// Whatever arrives, the helper writes no byte past the stick's end nor past the size the request
// announced, and an image whose frames stop before their end is never reported as written.
TEST_F(HelperPrivilege, NeverWritesPastTheStickNorCallsACutImageDone) {
    const std::string too_long(disk_size + MiB, 'x');
    const std::string on_stick = "{\"device\":\"" + stick_->path() + "\",\"failed\":\"";
    const struct {
        const char* what;
        std::optional<std::uint64_t> announced;
        std::string data;
        std::string text;
        std::uint64_t untouched_from;  // the stick's bytes from here on stay as they were
    } cases[] = {
        {"unknown size, longer than the stick", std::nullopt, framed(too_long),
         "写入失败（已写入 8388608 字节）: No space left on device (os error 28)", disk_size},
        {"frames cut short", std::nullopt, framed(std::string(2 * MiB, 'y'), /*cut=*/true),
         "镜像数据传输中断", disk_size},
        {"2 MiB in frames of 1 MiB after 1 MiB announced", MiB, framed(std::string(2 * MiB, 'z')),
         "镜像数据超过声明的大小", MiB},
        {"one frame of 2 MiB after 1 MiB announced", MiB,
         framed(std::string(2 * MiB, 'w'), false, 2 * MiB), "镜像数据超过声明的大小", 0},
        {"a frame that passes the size by one byte", MiB,
         framed(std::string(MiB + 1, 'v'), false, MiB + 1), "镜像数据超过声明的大小", 0},
    };
    for (const auto& c : cases) {
        const auto before = read_prefix(stick_->path(), disk_size);
        const auto ran = helper(raw_request(c.announced), stick_->path(), c.data);
        EXPECT_EQ(ran.exit_code, 0) << c.what << ": " << ran.err;
        EXPECT_TRUE(ran.out.ends_with(on_stick + c.text + "\"}\n{\"done\":true}\n"))
            << c.what << ": " << ran.out;
        EXPECT_EQ(ran.out.find("刷新"), std::string::npos) << c.what << ": flushed as if done";
        EXPECT_TRUE(read_prefix(stick_->path(), disk_size).substr(c.untouched_from) ==
                    before.substr(c.untouched_from))
            << c.what << ": bytes written past " << c.untouched_from;
    }
}

// A process of another user that stays in a mount namespace of its own, where it mounted a
// tmpfs whose source names `device`; it ends when the object goes. Empty `why` when it runs.
class NamesakeMount {
  public:
    NamesakeMount(uid_t user, const std::string& device, std::string& why) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            why = backend::last_system_error();
            return;
        }
        const std::string id = std::to_string(user);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(out[1], STDERR_FILENO);
            const char* argv[] = {"setpriv",
                                  "--reuid",
                                  id.c_str(),
                                  "--regid",
                                  id.c_str(),
                                  "--clear-groups",
                                  "unshare",
                                  "-Urm",
                                  "sh",
                                  "-c",
                                  "mount -t tmpfs \"$0\" /tmp && echo mounted && exec cat",
                                  device.c_str(),
                                  nullptr};
            ::execvp(argv[0], const_cast<char**>(argv));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = backend::UniqueFd(in[1]);
        const backend::UniqueFd said(out[0]);
        std::string text;
        char c = 0;
        while (::read(said.get(), &c, 1) == 1 && c != '\n') text += c;
        if (text != "mounted") {
            why = "no unprivileged mount namespace here: " + text;
            return;
        }
        std::ifstream table("/proc/" + std::to_string(pid_) + "/mountinfo");
        mountinfo_.assign(std::istreambuf_iterator<char>(table), {});
    }
    ~NamesakeMount() {
        stdin_.reset();  // cat ends, and the namespace with it
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    NamesakeMount(const NamesakeMount&) = delete;
    NamesakeMount& operator=(const NamesakeMount&) = delete;

    // Its mount table, as read once it had mounted.
    const std::string& mountinfo() const { return mountinfo_; }

  private:
    pid_t pid_ = -1;
    backend::UniqueFd stdin_;
    std::string mountinfo_;
};

// Any user may mount a tmpfs in a namespace of their own and give it a stick's path as its
// source. Only device numbers say what is mounted: the stick stays listed and is written.
TEST_F(HelperPrivilege, AMountNamedAfterTheStickHidesNothing) {
    std::string why;
    const NamesakeMount namesake(nobody_, stick_->path(), why);
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_NE(namesake.mountinfo().find(" - tmpfs " + stick_->path() + " "), std::string::npos)
        << namesake.mountinfo();

    const auto image = read_all(dir_ / "image.img");
    const auto ran = helper(raw_request(image.size()), stick_->path(), framed(image));
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    EXPECT_TRUE(ran.out.ends_with("{\"device\":\"" + stick_->path() +
                                  "\",\"done\":true}\n{\"done\":true}\n"))
        << ran.out;
    EXPECT_TRUE(read_prefix(stick_->path(), image.size()) == image);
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
                                                        "\twrite\t" + stick_->path() + "\n");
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
                      "\twrite\t" + stick_->path() + "\n")
            << "not one authorisation";
    }
}

TEST_F(FrontEndAsUser, RefusalsReachTheUserAndTheStickStaysUntouched) {
    random_file(dir_ / "secret.img", MiB);
    fs::permissions(dir_ / "secret.img", fs::perms::owner_read | fs::perms::owner_write);
    auto ran = cli_as_nobody((dir_ / "secret.img").string());
    EXPECT_EQ(last_status(ran), "无法读取镜像: Permission denied (os error 13)") << ran.out;

    const std::pair<const char*, const char*> answers[] = {
        {"126 Request dismissed", "已取消管理员授权"},
        {"127 Not authorized", "需要管理员权限"},
        {"127 No authentication agent found.",
         "无法请求管理员授权：没有运行中的身份验证代理（polkit agent）"},
    };
    for (const auto& [answer, status] : answers) {
        write_file(pkexec_.string() + ".answer", answer);
        ran = cli_as_nobody((dir_ / "image.img").string());
        EXPECT_EQ(last_status(ran), status) << ran.out;
        EXPECT_EQ(ran.err.find("Error executing"), std::string::npos) << ran.err;
    }
    EXPECT_TRUE(stick_untouched());
}

// The front end in a terminal of its own: a pseudo-terminal whose session it leads, so that
// the terminal's signals go to its process group as they do when a user runs it. Its JSON lines
// are read from a pipe.
class FrontEndInTerminal {
  public:
    FrontEndInTerminal(const std::vector<std::string>& argv) {
        master_ = backend::UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!master_ || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) return;
        const std::string slave = ::ptsname(master_.get());
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            // The session leader's first terminal becomes its controlling terminal.
            const int tty = ::setsid() < 0 ? -1 : ::open(slave.c_str(), O_RDWR);
            if (tty < 0 || ::dup2(tty, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(tty, 2) < 0)
                ::_exit(126);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(out[1]);
        output_ = backend::UniqueFd(out[0]);
    }
    ~FrontEndInTerminal() {
        if (pid_ > 0 && !waited_) {
            ::kill(pid_, SIGKILL);
            (void)wait();
        }
    }
    explicit operator bool() const { return pid_ > 0; }

    // The next line it printed; nothing at the end of its output.
    std::optional<std::string> line() {
        for (;;) {
            if (const auto newline = pending_.find('\n'); newline != std::string::npos) {
                std::string text = pending_.substr(0, newline);
                pending_.erase(0, newline + 1);
                return text;
            }
            char buffer[4096];
            const ssize_t n = ::read(output_.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // What a user does at the terminal: close the terminal window.
    void close_terminal() { master_.reset(); }

    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        waited_ = true;
        return status;
    }

  private:
    backend::UniqueFd master_;
    backend::UniqueFd output_;
    std::string pending_;
    pid_t pid_ = -1;
    bool waited_ = false;
};

// The process running the helper for `device`: its id, and a descriptor that becomes readable
// when it ends (it is not our child, so its end cannot be waited for otherwise).
struct HelperProcess {
    pid_t pid = -1;
    backend::UniqueFd pidfd;
};
HelperProcess helper_process(const std::string& device) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto cmdline = read_file(entry.path() / "cmdline");
        const auto first_end = cmdline.find('\0');
        if (first_end == std::string::npos) continue;
        const std::string program = cmdline.substr(0, first_end);
        if (!program.ends_with("/vessik-helper") ||
            cmdline.substr(first_end + 1) != "write" + std::string(1, '\0') + device + '\0')
            continue;
        const pid_t pid = std::stoi(name);
        return {pid, backend::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)))};
    }
    return {};
}

// Waits for the process behind `pidfd` to end; false when it is still running after two
// minutes, far longer than any job here takes.
bool ended(const backend::UniqueFd& pidfd) {
    pollfd watch{pidfd.get(), POLLIN, 0};
    int ready;
    while ((ready = ::poll(&watch, 1, 120'000)) < 0 && errno == EINTR) {
    }
    return ready == 1;
}

class JobInTerminal : public FrontEndAsUser {
  protected:
    void SetUp() override {
        FrontEndAsUser::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Long enough to act in: the whole stick at 1 MiB/s, about eight seconds, in two of the
        // terminal's 4 MiB chunks.
        random_file(dir_ / "image.img", disk_size);
        throttle_.emplace(stick_->name(), MiB);
        if (!throttle_->active()) GTEST_SKIP() << "no cgroup v1 blkio throttling here";
    }
    void TearDown() override {
        throttle_.reset();
        FrontEndAsUser::TearDown();
    }

    // `vessik-cli write --json` as `nobody` in a terminal of its own, once the helper has
    // written the first chunk of the image; the helper's process is in `helper`.
    std::unique_ptr<FrontEndInTerminal> start_writing(HelperProcess& helper) {
        const std::string path = (dir_ / "bin").string() +
                                 ":" VESSIK_FAKES_DIR "/helper-path:/usr/sbin:/usr/bin:/sbin:/bin";
        auto front = std::make_unique<FrontEndInTerminal>(std::vector<std::string>{
            "setpriv", "--reuid=" + std::to_string(nobody_), "--regid=" + std::to_string(nobody_),
            "--clear-groups", "env", "-i", "PATH=" + path, VESSIK_TEST_CLI, "write",
            (dir_ / "image.img").string(), stick_->path(), "--yes", "--json"});
        if (!*front) return nullptr;
        while (auto line = front->line()) {
            said_ += *line + "\n";
            const auto event = json::parse(*line, nullptr, false);
            if (event.value("event", "") == "progress" &&
                event.value("bytes", std::uint64_t{0}) > 0) {
                helper = helper_process(stick_->path());
                return front;
            }
        }
        return nullptr;
    }

    std::optional<WriteThrottle> throttle_;
    std::string said_;  // what the front end printed until then, for a failure's message
};

// Orphans of our children become ours while it lives, so that the helper, whose front end is
// gone, can be waited for and its exit status seen.
class AdoptOrphans {
  public:
    AdoptOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~AdoptOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    AdoptOrphans(const AdoptOrphans&) = delete;
    AdoptOrphans& operator=(const AdoptOrphans&) = delete;
};

// A closed terminal hangs the front end up; the helper, in a session of its own, is not hung
// up with it. The front end fed it the image, so the job cannot go on without it: the helper
// ends the job as failed, by itself, and leaves the disk closed, unlocked and unmounted.
TEST_F(JobInTerminal, AClosedTerminalLeavesTheHelperToEndTheJobCleanly) {
    const AdoptOrphans adopt;
    HelperProcess helper;
    const auto front = start_writing(helper);
    ASSERT_TRUE(front) << "the job never showed progress:\n" << said_;
    ASSERT_TRUE(helper.pidfd) << "no helper process for " << stick_->path();
    front->close_terminal();
    const int status = front->wait();
    EXPECT_TRUE(WIFSIGNALED(status)) << "the front end ended with status " << status;
    int helper_status = 0;
    pid_t waited;
    while ((waited = ::waitpid(helper.pid, &helper_status, 0)) < 0 && errno == EINTR) {
    }
    ASSERT_EQ(waited, helper.pid) << backend::last_system_error();
    EXPECT_TRUE(WIFEXITED(helper_status) && WEXITSTATUS(helper_status) == 0)
        << "the helper did not end by itself: " << helper_status;
    const backend::UniqueFd exclusive(::open(stick_->path().c_str(), O_RDONLY | O_EXCL));
    ASSERT_TRUE(exclusive) << backend::last_system_error();
    EXPECT_EQ(::flock(exclusive.get(), LOCK_EX | LOCK_NB), 0) << backend::last_system_error();
    const auto mounts = read_file("/proc/self/mountinfo");
    for (const auto& source : {stick_->path() + " ", stick_->path() + "p"})
        EXPECT_EQ(mounts.find(" " + source), std::string::npos) << source << "is mounted";
}

TEST_F(JobInTerminal, SigtermToTheHelperEndsTheJobAsFailed) {
    HelperProcess helper;
    const auto front = start_writing(helper);
    ASSERT_TRUE(front) << "the job never showed progress:\n" << said_;
    ASSERT_TRUE(helper.pidfd) << "no helper process for " << stick_->path();
    ASSERT_EQ(::syscall(SYS_pidfd_send_signal, helper.pidfd.get(), SIGTERM, nullptr, 0), 0);
    std::optional<json> last;
    while (auto line = front->line()) last = json::parse(*line, nullptr, false);
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, (json{{"event", "failed"}, {"text", backend::stopped_text}}));
    EXPECT_TRUE(ended(helper.pidfd));
    const int status = front->wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
}

// The CLI started in the background with its standard error read line by line, as a person
// watches a terminal, so that a test can press Ctrl-C at a moment of its choosing.
class RunningCli {
  public:
    explicit RunningCli(std::vector<std::string> args) {
        auto err = backend::make_cloexec_pipe();
        EXPECT_TRUE(err);
        if (!err) return;
        backend::SpawnActions actions;
        ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_adddup2(actions.get(), err->write.get(), STDERR_FILENO);
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawnp(&pid_, argv[0], actions.get(), nullptr, argv.data(), environ), 0);
        err_ = std::move(err->read);
    }
    ~RunningCli() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            (void)backend::wait_for(pid_);
        }
    }

    // Reads standard error until it holds `text`; false at its end.
    bool wait_for(const std::string& text) {
        while (err_text_.find(text) == std::string::npos)
            if (!read_some()) return false;
        return true;
    }
    void signal(int number) const { ::kill(pid_, number); }
    // The exit status once the process has ended, and everything it wrote to standard error.
    int finish() {
        while (read_some()) {
        }
        const auto status = backend::wait_for(std::exchange(pid_, 0));
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }
    const std::string& err() const { return err_text_; }

  private:
    bool read_some() {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(err_.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            err_text_.append(buffer, static_cast<std::size_t>(n));
            return true;
        }
    }

    pid_t pid_ = 0;
    backend::UniqueFd err_;
    std::string err_text_;
};

// Ctrl-C while the helper writes: the helper runs as root and beyond the user's signals, so the
// terminal tells it on its input; the helper ends, the disk is closed, and the terminal says
// what the stick holds.
TEST_F(FrontEndAsUser, CtrlCStopsTheHelpersWriteAndSaysWhatTheStickHolds) {
    const WriteThrottle slow(stick_->name(), std::uint64_t{256} * 1024);  // twelve seconds in all
    if (!slow.active()) GTEST_SKIP() << "no cgroup-v1 blkio throttling on this system";
    const auto image = dir_ / "image.img";
    const std::string path =
        (dir_ / "bin").string() + ":" VESSIK_FAKES_DIR "/helper-path:/usr/sbin:/usr/bin:/sbin:/bin";
    RunningCli cli({"setpriv", "--reuid=" + std::to_string(nobody_),
                    "--regid=" + std::to_string(nobody_), "--clear-groups", "env", "-i",
                    "PATH=" + path, std::string("LC_ALL=") + english_locale, VESSIK_TEST_CLI,
                    "write", image.string(), stick_->path(), "--yes"});
    // The image is decoded here and its bytes are on their way to the helper.
    ASSERT_TRUE(cli.wait_for("writing\n")) << cli.err();
    cli.signal(SIGINT);

    EXPECT_EQ(cli.finish(), 130) << cli.err();
    EXPECT_TRUE(cli.err().ends_with("\npartly written: write it again or restore it\n"))
        << cli.err();
    // Nothing holds the disk any more: the helper is gone.
    const backend::UniqueFd exclusive(::open(stick_->path().c_str(), O_RDONLY | O_EXCL));
    EXPECT_TRUE(exclusive) << backend::last_system_error();
    // Stopped within a piece of the image, not at its end.
    const auto written = read_all(image);
    EXPECT_FALSE(read_prefix(stick_->path(), written.size()) == written);
}

// NOLINTEND(bugprone-unchecked-optional-access)

}  // namespace
}  // namespace vessik::testing
