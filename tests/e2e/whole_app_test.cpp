// The whole app writing a real device: the shell the app runs, its page, the core, the Linux
// platform and the privileged helper that runs the job, clicked through from refresh to
// "complete" on a loop device that lsblk shows as a USB stick. The device is slowed to a stick's
// speed so the progress can be seen and kept as a screenshot; the written bytes are compared with
// the image.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "backend/linux/linux_platform.hpp"
#include "core/dispatch.hpp"
#include "runtime/runtime.hpp"
#include "shell/context.hpp"
#include "shell/gtk/native.hpp"
#include "shell/shell.hpp"
#include "support/file_dialog.hpp"
#include "support/files.hpp"
#include "support/loop_disk.hpp"
#include "support/window_driver.hpp"

namespace vessik::testing {
namespace {

using nlohmann::json;

constexpr const char* throttle = "/sys/fs/cgroup/blkio/blkio.throttle.write_bps_device";

// Slows writes to one device for everyone, kernel write-back included; lifted on every path.
class Throttle {
  public:
    Throttle(const std::string& device_name, std::uint64_t bytes_per_second) {
        std::ifstream dev("/sys/block/" + device_name + "/dev");
        dev >> major_minor_;
        std::ofstream rule(throttle);
        rule << major_minor_ << ' ' << bytes_per_second << '\n';
        active_ = rule.flush().good();
    }
    ~Throttle() {
        if (active_) std::ofstream(throttle) << major_minor_ << " 0\n";
    }
    Throttle(const Throttle&) = delete;
    Throttle& operator=(const Throttle&) = delete;
    bool active() const { return active_; }

  private:
    std::string major_minor_;
    bool active_ = false;
};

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
    const Throttle slow(name_, 8'000'000);  // about three seconds of progress

    backend::linux_os::LinuxPlatform platform;
    FakeDialog dialog(image);
    core::Core core{core::Shared{},
                    runtime::make_helper_services(
                        platform, {.helper = VESSIK_TEST_HELPER, .elevate = ::geteuid() != 0}),
                    &dialog};
    shell::Shell shell;
    shell.serve(core);
    auto context = shell::build_context();
    ASSERT_TRUE(context) << context.error();
    ASSERT_TRUE(shell.open(*context));
    auto* view = shell::native_view(shell);
    ASSERT_TRUE(pump_until([&] {
        return js(view, "return document.documentElement.dataset.ready === '1';") == "true";
    })) << "the page never drew";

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
    // While the list is empty it holds one placeholder entry, so wait for the device itself.
    ASSERT_TRUE(pump_until([&] {
        const auto devices = screen()["devices"];
        return devices.size() == 1 &&
               devices[0].get<std::string>().find(device) != std::string::npos;
    })) << "the loop device was not listed: "
        << screen().dump();
    click("button.choose");
    ASSERT_TRUE(pump_until([&] {
        return js(view, "return document.body.textContent.includes(" + json(image.string()).dump() +
                            ");") == "true";
    })) << "the chosen image is not shown";
    click(".mode-raw .mode-caption");
    click(".start");
    ASSERT_TRUE(pump_until([&] { return screen()["dialog"] == true; })) << "no confirm dialog";
    click(".erase");

    bool progress_seen = false;
    ASSERT_TRUE(pump_until(
        [&] {
            const auto s = screen();
            if (!progress_seen && s["progress"].is_number() && s["progress"] > 0.1 &&
                s["progress"] < 0.9) {
                progress_seen = true;
                EXPECT_TRUE(screenshot(view, "writing"));
            }
            return s["state"] == "已完成";
        },
        120))
        << screen().dump();
    EXPECT_TRUE(screenshot(view, "complete"));
    const auto end = screen();
    EXPECT_EQ(end["status"], "制作完成，请安全弹出设备。") << end.dump();
    EXPECT_EQ(end["progress"], 1);
    if (slow.active()) {
        EXPECT_TRUE(progress_seen) << "the page never showed the job under way";
    }
    EXPECT_EQ(read_prefix(device, image_bytes.size() + 1), image_bytes + '\0');
}

}  // namespace
}  // namespace vessik::testing
