// Keeping the machine awake during a job, against a stand-in logind on a private system bus: the
// lock is asked for as logind expects, held while the work runs, and let go once the job has
// ended however it ended; a machine without logind or without a bus runs its jobs all the same.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "backend/platform/keep_awake.hpp"
#include "core/commands.hpp"
#include "runtime/runtime.hpp"
#include "support/cli.hpp"
#include "support/loop_device.hpp"
#include "support/raw_rig.hpp"
#include "support/stand_in_logind.hpp"

namespace vessik::testing {
namespace {

using namespace std::chrono_literals;

// Long enough for a loaded machine; the waits end as soon as the lock is let go.
constexpr auto let_go = 20s;

class KeepAwake : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        logind_ = StandInLogind::start(why);
        if (!logind_) GTEST_SKIP() << why;
    }
    std::unique_ptr<StandInLogind> logind_;
};

TEST_F(KeepAwake, AsksLogindForABlockingIdleSleepLockAsVessik) {
    auto hold = backend::keep_awake("写入 U 盘");
    ASSERT_NE(hold, nullptr);
    const auto calls = logind_->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].what, "sleep:idle");
    EXPECT_EQ(calls[0].who, "Vessik");
    EXPECT_EQ(calls[0].why, "写入 U 盘");
    EXPECT_EQ(calls[0].mode, "block");
    EXPECT_FALSE(logind_->released(0)) << "no copy of the lock may be left behind but the hold";

    hold.reset();
    EXPECT_TRUE(logind_->released(0, let_go));
}

struct Ending {
    const char* name;
    bool succeeds;
    bool throws;
};

class KeepAwakeJob : public KeepAwake, public ::testing::WithParamInterface<Ending> {};

TEST_P(KeepAwakeJob, HeldWhileTheWorkRunsAndLetGoWhenTheJobEnds) {
    const backend::Disk stick{"/dev/sdz", "Stick", 8 * MiB, false};
    core::Shared shared;
    core::Services services;
    services.disks = [&]() -> Result<std::vector<backend::Disk>> {
        return std::vector<backend::Disk>{stick};
    };
    std::atomic<bool> held_during_work{false};
    services.write_image = [&](std::string, backend::Disk, backend::Mode,
                               backend::EventSender) -> Outcome {
        held_during_work = logind_->calls().size() == 1 && !logind_->released(0);
        if (GetParam().throws) throw std::runtime_error("the work ended abnormally");
        if (!GetParam().succeeds) return fail("写入失败");
        return {};
    };
    services.keep_awake = runtime::keep_awake_for_job;

    ASSERT_EQ(core::start_job(
                  shared, services,
                  {"/tmp/image.img", {stick.path, stick.name, stick.size}, "raw", stick.path}),
              Outcome{});
    const auto deadline = std::chrono::steady_clock::now() + let_go;
    while (shared.job->lock()->busy && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_FALSE(shared.job->lock()->busy);
    EXPECT_EQ(shared.job->lock()->error, !GetParam().succeeds);

    EXPECT_TRUE(held_during_work);
    EXPECT_TRUE(logind_->released(0, let_go));
    EXPECT_EQ(logind_->calls().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Endings, KeepAwakeJob,
                         ::testing::Values(Ending{"Succeeds", true, false},
                                           Ending{"Fails", false, false},
                                           Ending{"EndsAbnormally", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The terminal's raw write holds the lock for its job, in its own process.
TEST_F(KeepAwake, TerminalWriteHoldsTheLockForItsJob) {
    RawRig rig;
    std::string why;
    sparse_file(rig.dir() / "backing", 4 * MiB);
    auto loop = LoopDevice::attach(rig.dir() / "backing", why);
    if (!loop || !rig.link_node(loop->path(), why)) GTEST_SKIP() << why;
    rig.list_disk(4 * MiB);
    const auto image = rig.dir() / "image.img";
    random_file(image, 1 * MiB);

    const auto run =
        run_cli(VESSIK_CLI_MACOS, {"write", image.string(), rig.node(), "--yes"}, english_locale);

    EXPECT_EQ(run.exit_code, 0) << run.err;
    const auto calls = logind_->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].who, "Vessik");
    EXPECT_EQ(calls[0].why, "Making a USB stick");
    EXPECT_TRUE(logind_->released(0, let_go));
}

// Without logind's lock the job still runs: no bus to reach, or a bus where logind is not.
TEST(KeepAwakeWithoutLogind, NoBusIsNoError) {
    ScratchDir dir;
    const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::string saved = old ? old : "";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", StandInLogind::unreachable_address(dir).c_str(), 1);
    EXPECT_EQ(backend::keep_awake("x"), nullptr);
    if (old)
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
    else
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace vessik::testing
