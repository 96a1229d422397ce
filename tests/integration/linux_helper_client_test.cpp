// A job whose work runs in a separate helper process, through start_job and the job runner:
// stand-in helpers that answer, tear their last line, end early, are killed, or are refused by
// a stand-in pkexec. Whatever the helper does, the Job ends not busy with a text that says why.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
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
                    backend::EventSender events) {
                    return runtime::run_helper_job(
                        command, {std::move(image), std::move(target), mode}, events);
                }};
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
    EXPECT_EQ(saved("args"), stick.path + "\n");
    const auto request = core::decode_request(saved("request"));
    ASSERT_TRUE(request) << saved("request");
    EXPECT_EQ(request->image, "/images/a.img");
    EXPECT_EQ(request->confirmation, stick.path);
    EXPECT_EQ(request->device.size, stick.size);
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

TEST_F(HelperClient, RefusedAuthenticationNeedsAdministratorRights) {
    // pkexec's answers for a dismissed dialog and for a refusal; its own message on stderr.
    for (const char* code : {"126", "127"}) {
        env_.script("pkexec", std::string("#!/bin/sh\necho \"$*\" > \"") + env_.dir().c_str() +
                                  "/pkexec-args\"\necho 'Not authorized' >&2\nexit " + code + "\n");
        const auto job = run("echo '{\"done\":true}'\n", /*elevate=*/true);
        EXPECT_EQ(
            job,
            (core::Job{.busy = false, .progress = 0, .status = "需要管理员权限", .error = true}));
        EXPECT_EQ(saved("pkexec-args"),
                  (env_.dir() / "bin" / "helper").string() + " " + stick.path + "\n");
    }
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
    const auto old_path = std::string(::getenv("PATH"));
    ::setenv("PATH", (env_.dir() / "empty").c_str(), 1);
    services = helper_services(env_.dir() / "bin" / "helper", true);
    const auto outcome = services.write_image("/i", stick, backend::Mode::raw, sender);
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(outcome, Outcome(fail("无法运行 pkexec: No such file or directory (os error 2)")));
}

}  // namespace
}  // namespace vessik::testing
