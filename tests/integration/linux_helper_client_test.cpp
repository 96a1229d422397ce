// A job whose work runs in a separate helper process, through start_job and the job runner:
// stand-in helpers that answer, tear their last line, end early, are killed, or are refused by
// a stand-in pkexec. Whatever the helper does, the Job ends not busy with a text that says why.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <unistd.h>

#include <functional>

#include "backend/tools/cloexec_pipe.hpp"
#include "core/dispatch.hpp"
#include "core/helper_protocol.hpp"
#include "runtime/runtime.hpp"
#include "support/tool_env.hpp"

namespace vessik::testing {
namespace {

const backend::Disk stick{.path = "/dev/sdq", .name = "sdq", .size = 1 << 20};

// The inventory lists the one stick; the work runs in `helper`.
core::Services helper_services(std::filesystem::path helper, bool elevate, int cancel_fd = -1) {
    return {.disks = [] { return Result<std::vector<backend::Disk>>({stick}); },
            .write_image =
                [command = runtime::HelperCommand{std::move(helper), elevate, cancel_fd}](
                    std::string image, backend::Disk target, backend::Mode mode,
                    const backend::EventSender& events) {
                    return runtime::run_helper_job(
                        command, {std::move(image), std::move(target), mode}, events);
                },
            .keep_awake = nullptr};
}

class HelperClient : public ::testing::Test {
  protected:
    // Starts a job whose helper is the shell script `body`, and waits until it is no longer busy.
    core::Job run(const std::string& body, bool elevate = false) {
        env_.script("helper", "#!/bin/sh\n" + body);
        const auto services = helper_services(env_.dir() / "bin" / "helper", elevate);
        start(services);
        return wait_until([](const core::Job& job) { return !job.busy; });
    }

    void start(const core::Services& services) {
        const auto started =
            core::start_job(shared_, services,
                            {.image = "/images/a.img",
                             .device = {.path = stick.path, .name = stick.name, .size = stick.size},
                             .mode = "raw",
                             .confirmation = stick.path});
        EXPECT_TRUE(started) << started.error();
    }

    // The Job once `reached` holds for it (or after a minute, for a test that hangs).
    core::Job wait_until(const std::function<bool(const core::Job&)>& reached) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            core::Job job = *shared_.job->lock();
            if (reached(job) || std::chrono::steady_clock::now() > deadline) return job;
            std::this_thread::yield();
        }
    }

    // What the helper read on standard input and got as arguments, as the script saved them.
    std::string saved(const char* name) const {
        std::ifstream in(env_.dir() / name);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    ToolEnv env_;
    core::Shared shared_;
};

TEST_F(HelperClient, EventsAndOutcomeOfTheHelperBecomeTheJobs) {
    const auto job = run("cat > \"" + env_.dir().string() + "/request\"\n" + "echo \"$*\" > \"" +
                         env_.dir().string() + "/args\"\n" +
                         R"(echo '{"progress":0.25}'
echo '{"status":"镜像已写入，正在刷新 U 盘，请勿拔出……"}'
echo '{"done":true}'
)");
    EXPECT_EQ(
        job,
        (core::Job{
            .busy = false, .progress = 1, .status = "制作完成，请安全弹出设备。", .error = false}));
    EXPECT_EQ(saved("args"), "write " + stick.path + "\n");
    const auto request = core::decode_request(saved("request"));
    ASSERT_TRUE(request) << saved("request");
    EXPECT_EQ(request->image, "/images/a.img");
    EXPECT_EQ(request->confirmation, stick.path);
    EXPECT_EQ(request->device.size, stick.size);
}

// The helper's first argument is the task the request asks for: the authentication dialog's
// action is chosen by it, and the helper refuses a request for another.
TEST_F(HelperClient, TheHelpersFirstArgumentIsTheRequestsTask) {
    env_.script("helper", "#!/bin/sh\ncat > \"" + env_.dir().string() +
                              "/request\"\necho \"$*\" > \"" + env_.dir().string() +
                              "/args\"\necho '{\"done\":true}'\n");
    const runtime::HelperCommand plain{env_.dir() / "bin" / "helper", false};
    auto powering_off = plain;
    powering_off.eject = true;
    const core::CheckedJob job{"/images/a.img", stick, backend::Mode::raw};
    // An unbounded channel whose events nobody needs here.
    const auto [events, unread] = backend::make_event_channel();
    const struct {
        const char* task;
        std::function<Outcome()> run;
        bool power_off;  // what the request asks for
    } cases[] = {
        {"write", [&] { return runtime::run_helper_job(plain, job, events); }, false},
        {"write-and-power-off", [&] { return runtime::run_helper_job(powering_off, job, events); },
         true},
        {"restore",
         [&] {
             return runtime::run_helper_restore(plain, {stick, "VESSIK"}, events);
         },
         false},
    };
    for (const auto& c : cases) {
        const auto outcome = c.run();
        EXPECT_TRUE(outcome) << c.task << ": " << outcome.error();
        EXPECT_EQ(saved("args"), std::string(c.task) + " " + stick.path + "\n");
        EXPECT_EQ(core::requests_eject(saved("request")), c.power_off) << c.task;
    }
}

// A terminal's Ctrl-C: the helper runs as root in a session of its own, so it is told on its
// input, which stays open behind the request for that while the job runs.
TEST_F(HelperClient, AStopReachesTheHelperOnItsInputWhileTheJobRuns) {
    const auto dir = env_.dir().string();
    env_.script("helper",
                "#!/bin/sh\nread -r request\necho '{\"progress\":0.5}'\n"
                "read -r stop\nprintf '%s' \"$stop\" > \"" +
                    dir +
                    "/stop\"\n"
                    "echo '{\"failed\":\"stopped\"}'\n");
    auto stop = backend::make_cloexec_pipe();
    ASSERT_TRUE(stop);
    start(helper_services(env_.dir() / "bin" / "helper", false, stop->read.get()));
    // Nothing is said before the user asks: the helper is still waiting at its second read.
    const auto running = wait_until([](const core::Job& job) { return job.progress == 0.5f; });
    ASSERT_TRUE(running.busy);
    ASSERT_EQ(::write(stop->write.get(), "x", 1), 1);

    const auto job = wait_until([](const core::Job& job) { return !job.busy; });
    EXPECT_EQ(saved("stop"), R"({"cancel":true})");
    EXPECT_EQ(job.status, "stopped");
    EXPECT_TRUE(job.error);
}

// An image of `size` bytes of 'x'; once `hold_after` bytes are out it waits until `release`.
class HeldSource final : public backend::ImageSource {
  public:
    HeldSource(std::uint64_t size, std::uint64_t hold_after) : size_(size), hold_(hold_after) {}
    Result<std::size_t> read(std::span<char> buffer) override {
        if (at_ >= hold_) {
            std::unique_lock lock(mutex_);
            released_.wait(lock, [this] { return free_; });
        }
        const auto n = static_cast<std::size_t>(
            std::min<std::uint64_t>(buffer.size(), (at_ < hold_ ? hold_ : size_) - at_));
        std::fill_n(buffer.data(), n, 'x');
        at_ += n;
        return n;
    }
    void release() {
        std::lock_guard lock(mutex_);
        free_ = true;
        released_.notify_all();
    }

  private:
    std::uint64_t size_, hold_, at_ = 0;
    std::mutex mutex_;
    std::condition_variable released_;
    bool free_ = false;
};

// The frames of a raw write's image: the bytes they carry, and whether the end frame came.
std::pair<std::uint64_t, bool> read_frames(const std::string& data) {
    std::uint64_t bytes = 0;
    std::size_t at = 0;
    while (at + 4 <= data.size()) {
        const auto* p = reinterpret_cast<const unsigned char*>(data.data() + at);
        const std::uint32_t length = p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24;
        if (length == 0) return {bytes, at + 4 == data.size()};
        EXPECT_LE(at + 4 + length, data.size()) << "a frame cut short";
        bytes += length;
        at += 4 + length;
    }
    EXPECT_EQ(at, data.size()) << "a frame header cut short";
    return {bytes, false};
}

// A raw write's image goes to the helper after the request, in frames ended by the end frame;
// a stop asked for on the interrupt's descriptor ends the frames without it, so the helper can
// tell a cut image from a whole one.
TEST_F(HelperClient, RawImageGoesInFramesAndAStopEndsThemWithoutTheEndFrame) {
    const auto dir = env_.dir().string();
    // Takes frames up to the end frame, or up to the input's end when they stop before it, as
    // the helper does: the front end keeps the input open until the helper has gone.
    env_.script("helper",
                "#!/usr/bin/python3\n"
                "import sys\n"
                "dir = '" +
                    dir +
                    "'\n"
                    "source = sys.stdin.buffer\n"
                    "open(dir + '/request', 'wb').write(source.readline().rstrip(b'\\n'))\n"
                    "print('{\"device\":\"/dev/sdq\",\"written\":1,\"total\":null}', "
                    "flush=True)\n"
                    "with open(dir + '/data', 'wb') as data:\n"
                    "    while True:\n"
                    "        header = source.read(4)\n"
                    "        data.write(header)\n"
                    "        length = int.from_bytes(header, 'little')\n"
                    "        if len(header) < 4 or length == 0:\n"
                    "            break\n"
                    "        data.write(source.read(length))\n"
                    "print('{\"device\":\"/dev/sdq\",\"done\":true}')\n"
                    "print('{\"done\":true}')\n");
    const core::RawRequest request{.devices = {{stick.path, stick.name, stick.size}},
                                   .size = std::nullopt,
                                   .verify = false,
                                   .page = false,
                                   .map = std::nullopt,
                                   .eject = false,
                                   .map_bytes = std::nullopt};
    const struct {
        const char* label;
        bool stop;
    } cases[] = {{"whole image", false}, {"stopped", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto stop = backend::make_cloexec_pipe();
        ASSERT_TRUE(stop);
        constexpr std::uint64_t held = 2 << 20, size = (6 << 20) + 7;
        HeldSource source(size, held);
        if (!c.stop) source.release();
        const runtime::HelperCommand command{env_.dir() / "bin" / "helper", false,
                                             stop->read.get()};
        const auto outcomes =
            runtime::run_helper_raw(command, request, source, [&](const backend::StickEvent&) {
                // The helper has the request and has begun to take the image: stop now.
                if (!c.stop) return;
                EXPECT_EQ(::write(stop->write.get(), "x", 1), 1);
                source.release();
            });

        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_TRUE(outcomes[0]) << outcomes[0].error();
        EXPECT_TRUE(std::holds_alternative<core::RawRequest>(
            *core::decode_helper_request(saved("request"))));
        const auto [bytes, ended] = read_frames(saved("data"));
        EXPECT_EQ(ended, !c.stop);
        if (c.stop) {
            // The image is held at `held` bytes until the stop has been asked for.
            EXPECT_LE(bytes, held);
        } else {
            EXPECT_EQ(bytes, size);
        }
    }
}

TEST_F(HelperClient, AHelperThatEndsWithoutAnOutcomeFailsTheJob) {
    const struct {
        const char* body;
        const char* status;
        float progress;
    } cases[] = {
        {"echo '{\"progress\":0.5}'\nprintf '{\"done\":tr'\n", "后台任务异常终止（退出状态 0）",
         0.5f},
        {"echo '{\"progress\":0.5}'\nexit 3\n", "后台任务异常终止（退出状态 3）", 0.5f},
        {"echo '{\"progress\":0.75}'\nkill -KILL $$\n", "后台任务异常终止（信号 9）", 0.75f},
        {"echo 'Error: something else'\necho '{\"done\":true}'\n", "后台任务异常终止（退出状态 0）",
         0},
        // Its output outlives it: a child still holding the pipe keeps the job until it is done.
        {"(echo '{\"failed\":\"来自子进程\"}') &\nexit 0\n", "来自子进程", 0},
    };
    for (const auto& c : cases) {
        const auto job = run(c.body);
        EXPECT_EQ(
            job,
            (core::Job{.busy = false, .progress = c.progress, .status = c.status, .error = true}))
            << c.body;
    }
}

TEST_F(HelperClient, EachWayPkexecEndsHasItsOwnTextAndNoneOfItsOutput) {
    // pkexec's answers for a dismissed dialog, a refusal and no agent to ask; its own message
    // on standard error, and some on standard output, which the status must not take up.
    const struct {
        const char* code;
        const char* message;
        const char* status;
    } cases[] = {
        {"126", "Error executing command as another user: Request dismissed", "已取消管理员授权"},
        {"127", "Error executing command as another user: Not authorized", "需要管理员权限"},
        {"127", "Error executing command as another user: No authentication agent found.",
         "无法请求管理员授权：没有运行中的身份验证代理（polkit agent）"},
    };
    for (const auto& c : cases) {
        env_.script("pkexec", std::string("#!/bin/sh\necho \"$*\" > \"") + env_.dir().c_str() +
                                  "/pkexec-args\"\necho '" + c.message + "' >&2\nexit " + c.code +
                                  "\n");
        const auto job = run("echo '{\"done\":true}'\n", /*elevate=*/true);
        EXPECT_EQ(job, (core::Job{.busy = false, .progress = 0, .status = c.status, .error = true}))
            << c.message;
        EXPECT_EQ(saved("pkexec-args"),
                  (env_.dir() / "bin" / "helper").string() + " write " + stick.path + "\n");
    }
}

// pkexec holds the job until the password is given (here: until the test writes to a FIFO);
// the status says so meanwhile, and the helper's first line takes over.
TEST_F(HelperClient, WhileThePasswordIsAskedForTheStatusSaysSo) {
    const auto gate = env_.dir() / "password";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    env_.script("pkexec", "#!/bin/sh\nread answer < '" + gate.string() + "'\nexec \"$@\"\n");
    env_.script("helper",
                "#!/bin/sh\necho '{\"status\":\"正在检查设备……\"}'\necho '{\"done\":true}'\n");
    const auto services = helper_services(env_.dir() / "bin" / "helper", true);
    ASSERT_TRUE(core::start_job(shared_, services,
                                {.image = "/i",
                                 .device = {stick.path, stick.name, stick.size},
                                 .mode = "raw",
                                 .confirmation = stick.path}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (shared_.job->lock()->status != "正在等待管理员授权……" &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(shared_.job->lock()->status, "正在等待管理员授权……");
    EXPECT_TRUE(shared_.job->lock()->busy);
    std::ofstream(gate) << "password\n";
    while (shared_.job->lock()->busy && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(shared_.job->lock()->status, "制作完成，请安全弹出设备。");
}

// A raw write through pkexec: every disk's line says that the password is being asked for,
// until the helper takes over.
TEST_F(HelperClient, WhileThePasswordIsAskedForARawWriteEveryDiskSaysSo) {
    const auto gate = env_.dir() / "password";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    env_.script("pkexec", "#!/bin/sh\nread answer < '" + gate.string() + "'\nexec \"$@\"\n");
    // The request line, one frame of 4096 bytes, the end frame; then each disk's outcome.
    env_.script("helper",
                "#!/bin/sh\nread request\nhead -c 4104 >/dev/null\n"
                "echo '{\"device\":\"/dev/sdq\",\"status\":\"正在写入……\"}'\n"
                "echo '{\"device\":\"/dev/sdq\",\"done\":true}'\n"
                "echo '{\"device\":\"/dev/sdr\",\"done\":true}'\necho '{\"done\":true}'\n");
    const core::RawRequest request{
        .devices = {{stick.path, stick.name, stick.size}, {"/dev/sdr", "sdr", stick.size}},
        .size = std::nullopt,
        .verify = false,
        .page = false,
        .map = std::nullopt,
        .eject = false,
        .map_bytes = std::nullopt};
    HeldSource source(4096, 4096);
    source.release();
    std::mutex mutex;
    std::vector<std::pair<std::size_t, std::string>> statuses;
    const runtime::HelperCommand command{env_.dir() / "bin" / "helper", true};
    std::vector<Outcome> outcomes;
    std::thread job([&] {
        outcomes = runtime::run_helper_raw(command, request, source, [&](const auto& event) {
            if (const auto* status = std::get_if<backend::Status>(&event.report)) {
                const std::lock_guard lock(mutex);
                statuses.emplace_back(event.stick, status->text);
            }
        });
    });
    const auto seen = [&] {
        const std::lock_guard lock(mutex);
        return statuses;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (seen().size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    using Seen = std::vector<std::pair<std::size_t, std::string>>;
    EXPECT_EQ(seen(), (Seen{{0, "正在等待管理员授权……"}, {1, "正在等待管理员授权……"}}));
    std::ofstream(gate) << "password\n";
    job.join();
    EXPECT_EQ(outcomes, (std::vector<Outcome>{{}, {}}));
    EXPECT_EQ(seen(),
              (Seen{{0, "正在等待管理员授权……"}, {1, "正在等待管理员授权……"}, {0, "正在写入……"}}));
}

TEST_F(HelperClient, ThroughPkexecTheHelpersAnswerStands) {
    env_.script("pkexec", "#!/bin/sh\nexec \"$@\"\n");
    const auto job = run("echo '{\"failed\":\"目标磁盘状态已改变，请刷新后重试\"}'\n", true);
    EXPECT_EQ(job.status, "目标磁盘状态已改变，请刷新后重试");
    EXPECT_TRUE(job.error);
}

TEST_F(HelperClient, MissingHelperOrPkexecIsNamed) {
    auto services = helper_services(env_.dir() / "no-such-helper", false);
    auto [sender, receiver] = backend::make_event_channel();
    EXPECT_EQ(services.write_image("/i", stick, backend::Mode::raw, sender),
              Outcome(fail("无法运行 " + (env_.dir() / "no-such-helper").string() +
                           ": No such file or directory (os error 2)")));

    env_.script("helper", "#!/bin/sh\necho '{\"done\":true}'\n");
    const char* path = ::getenv("PATH");
    const std::string old_path = path ? path : "";
    ::setenv("PATH", (env_.dir() / "empty").c_str(), 1);
    services = helper_services(env_.dir() / "bin" / "helper", true);
    const auto outcome = services.write_image("/i", stick, backend::Mode::raw, sender);
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(outcome, Outcome(fail("未找到 pkexec，请先安装（例如 sudo apt install pkexec）")));
}

}  // namespace
}  // namespace vessik::testing
