// The whole app writing a real device: the shell the app runs, its page, the core, the Linux
// platform and the privileged helper that runs the job, clicked through from refresh to
// "complete" on a loop device that lsblk shows as a USB stick. The device is slowed to a stick's
// speed so the progress can be seen and kept as a screenshot; the written bytes are compared with
// the image. Once as root, and once as the user `nobody` with a setuid stand-in pkexec first on
// its PATH, where only the helper runs as root and the app and its WebKit processes never do.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "backend/linux/linux_platform.hpp"
#include "backend/tools/process.hpp"
#include "core/dispatch.hpp"
#include "runtime/runtime.hpp"
#include "shell/context.hpp"
#include "shell/gtk/native.hpp"
#include "shell/shell.hpp"
#include "support/file_dialog.hpp"
#include "support/files.hpp"
#include "support/loop_disk.hpp"
#include "support/window_driver.hpp"
#include "support/write_throttle.hpp"

namespace vessik::testing {
namespace {

using nlohmann::json;

// Clicks the app's window through one raw job, from refresh to "complete", writing `image` to
// `device`; the job runs in the privileged helper, through pkexec when not root. `at_complete`
// runs while the window is still up. True when the page showed the job under way.
bool write_through_window(const fs::path& image, const std::string& device, bool screenshots,
                          const std::function<void()>& at_complete = {}) {
    backend::linux_os::LinuxPlatform platform;
    FakeDialog dialog(image);
    core::Core core{core::Shared{},
                    runtime::make_helper_services(
                        platform, {.helper = VESSIK_TEST_HELPER, .elevate = ::geteuid() != 0}),
                    &dialog};
    shell::Shell shell;
    shell.serve(core);
    auto context = shell::build_context();
    EXPECT_TRUE(context) << context.error();
    if (!context) return false;
    EXPECT_TRUE(shell.open(*context));
    auto* view = shell::native_view(shell);
    if (!pump_until([&] {
            return js(view, "return document.documentElement.dataset.ready === '1';") == "true";
        })) {
        ADD_FAILURE() << "the page never drew";
        return false;
    }

    const auto click = [&](const char* selector) {
        EXPECT_EQ(js(view, std::string("document.querySelector('") + selector + "').click();"),
                  "null")
            << selector;
    };
    const auto screen = [&] {
        return js_json(view, R"(return {
            devices: [...document.querySelectorAll('select.device-select option')].map(o => o.textContent),
            state: document.querySelector('.state-word').textContent,
            status: document.querySelector('.status-line').textContent,
            progress: document.querySelector('.summary progress').value,
            dialog: !!document.querySelector('.erase'),
        };)");
    };

    click(".refresh");
    // Other loop devices shown as sticks may be listed too (other tests attach them at the same
    // time), so wait for this one and choose it as the user would.
    const auto choose_device =
        "const s = document.querySelector('select.device-select');"
        "const o = [...s.options].find(o => o.textContent.includes(" +
        json(device).dump() +
        "));"
        "if (!o) return false;"
        "s.value = o.value; s.dispatchEvent(new Event('change'));"
        "return true;";
    if (!pump_until([&] { return js(view, choose_device) == "true"; })) {
        ADD_FAILURE() << "the loop device was not listed: " << screen().dump();
        return false;
    }
    click("button.choose");
    if (!pump_until([&] {
            return js(view, "return document.body.textContent.includes(" +
                                json(image.string()).dump() + ");") == "true";
        })) {
        ADD_FAILURE() << "the chosen image is not shown";
        return false;
    }
    click(".mode-raw .mode-caption");
    click(".start");
    if (!pump_until([&] { return screen()["dialog"] == true; })) {
        ADD_FAILURE() << "no confirm dialog";
        return false;
    }
    click(".erase");

    bool progress_seen = false;
    const bool complete = pump_until(
        [&] {
            const auto s = screen();
            if (!progress_seen && s["progress"].is_number() && s["progress"] > 0.1 &&
                s["progress"] < 0.9) {
                progress_seen = true;
                if (screenshots) {
                    EXPECT_TRUE(screenshot(view, "writing"));
                }
            }
            return s["state"] == "已完成";
        },
        120);
    const auto end = screen();
    EXPECT_TRUE(complete) << end.dump();
    if (!complete) return progress_seen;
    if (screenshots) {
        EXPECT_TRUE(screenshot(view, "complete"));
    }
    EXPECT_EQ(end["status"], "制作完成，请安全弹出设备。") << end.dump();
    EXPECT_EQ(end["progress"], 1);
    if (at_complete) at_complete();
    return progress_seen;
}

class WholeApp : public LoopDiskTest {};

TEST_F(WholeApp, WritesAnImageToARealDeviceFromFirstClickToComplete) {
    // The name the test helper's lsblk recognises a stick by (it reads no environment).
    const auto backing = env_.dir() / "stick.usb-stick";
    std::ofstream(backing).close();
    fs::resize_file(backing, 64 << 20);
    const auto device = attach(backing);
    if (device.empty()) return;
    const std::string image_bytes = random_bytes((24 << 20) + 4321);
    const auto image = env_.dir() / "linux.img";
    std::ofstream(image, std::ios::binary) << image_bytes;
    const WriteThrottle slow(name_, 8'000'000);  // about three seconds of progress

    const bool progress_seen = write_through_window(image, device, true);
    if (slow.active()) {
        EXPECT_TRUE(progress_seen) << "the page never showed the job under way";
    }
    EXPECT_EQ(read_prefix(device, image_bytes.size() + 1), image_bytes + '\0');
}

// The real and effective, saved and file-system user ids of a process, from its Uid line.
std::string uid_line(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Uid:")) return line.substr(4);
    return "gone";
}

std::string comm_of(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Every process started below `root`, however deep (WebKit may put a sandbox in between).
std::vector<pid_t> descendants(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> parent_of;  // {pid, ppid}
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream status(entry.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("PPid:")) {
                parent_of.emplace_back(std::stoi(name), std::stoi(line.substr(5)));
                break;
            }
    }
    std::vector<pid_t> found{root};
    for (std::size_t i = 0; i < found.size(); ++i)
        for (const auto& [pid, ppid] : parent_of)
            if (ppid == found[i]) found.push_back(pid);
    found.erase(found.begin());
    return found;
}

// The app's side of WholeAppAsUser: this same binary, started as `nobody` by that test with
// the job's paths in its environment. Disabled so that it runs only when asked for by name.
TEST(WholeAppUserSide, DISABLED_WritesAsTheUser) {
    const char* image = std::getenv("VESSIK_E2E_IMAGE");
    const char* device = std::getenv("VESSIK_E2E_DEVICE");
    ASSERT_TRUE(image && device) << "started without the job's paths";
    const std::string user_ids = "\t65534\t65534\t65534\t65534";
    const bool progress_seen = write_through_window(image, device, false, [&] {
        EXPECT_EQ(uid_line(::getpid()), user_ids) << "the app process";
        int webkit = 0;
        for (const pid_t pid : descendants(::getpid())) {
            const auto name = comm_of(pid);
            if (!name.starts_with("WebKit")) continue;
            ++webkit;
            const auto ids = uid_line(pid);
            if (ids != "gone") {
                EXPECT_EQ(ids, user_ids) << name << " " << pid;
            }
        }
        EXPECT_GT(webkit, 0) << "no WebKit process found below the app";
    });
    if (std::getenv("VESSIK_E2E_THROTTLED")) {
        EXPECT_TRUE(progress_seen) << "the page never showed the job under way";
    }
}

// The whole app as a normal user: the window runs as `nobody` with our setuid stand-in pkexec
// first on its PATH, and only the helper that pkexec starts runs as root.
class WholeAppAsUser : public LoopDiskTest {
  protected:
    void SetUp() override {
        LoopDiskTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the app as another user";
        const passwd* nobody = ::getpwnam("nobody");
        if (!nobody) GTEST_SKIP() << "no user `nobody` on this system";
        nobody_ = nobody->pw_uid;
        if (nobody_ != 65534) GTEST_SKIP() << "`nobody` is not user 65534 here";
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
        char name[] = "/tmp/vessik-window-user-XXXXXX";
        ASSERT_TRUE(::mkdtemp(name));
        dir_ = name;
        ::chmod(dir_.c_str(), 0755);
        struct statvfs fs_info {};
        ASSERT_EQ(::statvfs(dir_.c_str(), &fs_info), 0);
        if (fs_info.f_flag & ST_NOSUID) GTEST_SKIP() << dir_ << " is mounted nosuid";
        fs::create_directories(dir_ / "bin");
        ::chmod((dir_ / "bin").c_str(), 0755);
        pkexec_ = dir_ / "bin" / "pkexec";
        const auto built = backend::run_tool("cc", {"-o", pkexec_.string(), VESSIK_PKEXEC_SOURCE});
        if (!built || !WIFEXITED(built->wait_status) || WEXITSTATUS(built->wait_status) != 0)
            GTEST_SKIP() << "cannot build the stand-in pkexec: " << (built ? built->err : "");
        ASSERT_EQ(::chown(pkexec_.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(pkexec_.c_str(), 04755), 0);
        // The user's own private folders, as a login session gives them.
        for (const char* sub : {"home", "home/.cache", "run"}) {
            fs::create_directories(dir_ / sub);
            ASSERT_EQ(::chown((dir_ / sub).c_str(), nobody_, nobody_), 0);
            ASSERT_EQ(::chmod((dir_ / sub).c_str(), 0700), 0);
        }
    }
    void TearDown() override {
        std::error_code ignored;
        if (!dir_.empty()) fs::remove_all(dir_, ignored);
        LoopDiskTest::TearDown();
    }

    uid_t nobody_ = 0;
    fs::path dir_;
    fs::path pkexec_;
};

TEST_F(WholeAppAsUser, TheWindowRunsAsTheUserAndOnlyTheHelperAsRoot) {
    const auto backing = env_.dir() / "stick.usb-stick";
    std::ofstream(backing).close();
    fs::resize_file(backing, 64 << 20);
    const auto device = attach(backing);
    if (device.empty()) return;
    const std::string image_bytes = random_bytes((24 << 20) + 4321);
    // Where the user can read it: the helper opens the image with the user's rights.
    const auto image = dir_ / "linux.img";
    std::ofstream(image, std::ios::binary) << image_bytes;
    ::chmod(image.c_str(), 0644);
    const WriteThrottle slow(name_, 8'000'000);

    // The display's cookie, readable by the user alone.
    std::vector<std::string> environment = {
        "HOME=" + (dir_ / "home").string(),
        "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
        "XDG_CACHE_HOME=" + (dir_ / "home/.cache").string(),
        "PATH=" + (dir_ / "bin").string() +
            ":" VESSIK_FAKES_DIR "/helper-path:/usr/sbin:/usr/bin:/sbin:/bin",
        std::string("DISPLAY=") + std::getenv("DISPLAY"),
        "GSETTINGS_BACKEND=memory",
        "WEBKIT_A11Y_BUS_ADDRESS=",
        "NO_AT_BRIDGE=1",
        "GTK_USE_PORTAL=0",
        // The page starts in the system's language; these tests read its Chinese.
        "LC_ALL=zh_CN.UTF-8",
        "VESSIK_E2E_IMAGE=" + image.string(),
        "VESSIK_E2E_DEVICE=" + device,
    };
    if (const char* cookie = std::getenv("XAUTHORITY")) {
        const auto copy = dir_ / "home" / ".Xauthority";
        fs::copy_file(cookie, copy);
        ASSERT_EQ(::chown(copy.c_str(), nobody_, nobody_), 0);
        ASSERT_EQ(::chmod(copy.c_str(), 0600), 0);
        environment.push_back("XAUTHORITY=" + copy.string());
    }
    if (slow.active()) environment.push_back("VESSIK_E2E_THROTTLED=1");

    std::vector<std::string> args = {"--reuid=" + std::to_string(nobody_),
                                     "--regid=" + std::to_string(nobody_), "--clear-groups", "env",
                                     "-i"};
    args.insert(args.end(), environment.begin(), environment.end());
    args.push_back(fs::read_symlink("/proc/self/exe").string());
    args.push_back("--gtest_also_run_disabled_tests");
    args.push_back("--gtest_filter=WholeAppUserSide.DISABLED_WritesAsTheUser");
    const auto ran = backend::run_tool("setpriv", args);
    ASSERT_TRUE(ran) << "cannot start setpriv";
    EXPECT_TRUE(WIFEXITED(ran->wait_status) && WEXITSTATUS(ran->wait_status) == 0)
        << ran->out << ran->err;
    EXPECT_NE(ran->out.find("[  PASSED  ] 1 test"), std::string::npos) << ran->out;

    EXPECT_EQ(read_prefix(device, image_bytes.size() + 1), image_bytes + '\0');
    EXPECT_EQ(read_file(pkexec_.string() + ".log"), std::to_string(nobody_) + "\t" +
                                                        fs::canonical(VESSIK_TEST_HELPER).string() +
                                                        "\twrite\t" + device + "\n");
}

}  // namespace
}  // namespace vessik::testing
