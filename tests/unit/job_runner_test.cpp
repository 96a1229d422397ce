// The job runner through start_job, with the work scripted by the test: the worker blocks until
// the test hands it the next step, so every state of the Job can be looked at in turn. Also
// run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <variant>

#include "core/commands.hpp"
#include "support/threads.hpp"

namespace vessik::core {
namespace {

using backend::Event;

struct Throw {};
using Step = std::variant<Event, Outcome, Throw>;  // send an event, return, or throw

// The work of a job, stepped by the test: it waits for each step and does what it says.
class ScriptedWork {
  public:
    void step(Step next) {
        std::lock_guard lock(mutex_);
        steps_.push_back(std::move(next));
        ready_.notify_all();
    }

    Outcome run(const backend::EventSender& events) {
        ++calls;
        for (;;) {
            Step next = take();
            if (auto e = std::get_if<Event>(&next)) {
                events.send(std::move(*e));
            } else if (auto o = std::get_if<Outcome>(&next)) {
                return std::move(*o);
            } else {
                throw std::runtime_error("work ended abnormally");
            }
        }
    }

    std::atomic<int> calls{0};

  private:
    Step take() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !steps_.empty(); });
        Step next = std::move(steps_.front());
        steps_.pop_front();
        return next;
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Step> steps_;
};

const backend::Disk stick{"/dev/disk4", "disk4", 16008609792, false};

StartJob request_for(const backend::Disk& disk) {
    return {"/Users/a/image.img", {disk.path, disk.name, disk.size}, "raw", disk.path};
}

class JobRunner : public ::testing::Test {
  protected:
    JobRunner() {
        services_.disks = [this]() -> Result<std::vector<backend::Disk>> {
            ++inventories_;
            return inventory_;
        };
        services_.write_image = [work = work_](const std::string&, const backend::Disk&,
                                               backend::Mode, const backend::EventSender& events) {
            return work->run(events);
        };
    }
    // Every test leaves its jobs ended, and their threads gone from the Job, before the next.
    ~JobRunner() override {
        EXPECT_TRUE(eventually([&] { return shared_.job.use_count() == 1; }))
            << "a job thread kept its handle on the Job";
    }

    Job job() const {
        auto locked = shared_.job->lock();
        return *locked;
    }

    // Waits, without sleeping, until the job thread has brought the Job to a state.
    template <class Condition>
    static bool eventually(Condition condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::yield();
        }
        return true;
    }
    bool reaches(const Job& expected) {
        return eventually([&] { return job() == expected; });
    }

    Shared shared_;
    std::shared_ptr<ScriptedWork> work_ = std::make_shared<ScriptedWork>();
    std::atomic<int> inventories_{0};
    Result<std::vector<backend::Disk>> inventory_ = std::vector<backend::Disk>{stick};
    Services services_;
};

TEST_F(JobRunner, AcceptedJobIsCheckingUntilTheFirstEvent) {
    ASSERT_EQ(start_job(shared_, services_, request_for(stick)), Outcome{});
    EXPECT_EQ(job_status(shared_),
              R"({"busy":true,"progress":0,"status":"正在检查设备……","error":false})");
    ASSERT_TRUE(eventually([&] { return work_->calls == 1; }));
    EXPECT_EQ(job_status(shared_),
              R"({"busy":true,"progress":0,"status":"正在检查设备……","error":false})");

    work_->step(Event{backend::Status{"镜像已写入，正在刷新 U 盘，请勿拔出……"}});
    EXPECT_TRUE(reaches({true, 0, "镜像已写入，正在刷新 U 盘，请勿拔出……", false}));
    work_->step(Event{backend::Progress{0.5f}});
    EXPECT_TRUE(reaches({true, 0.5f, status_writing, false}));
    work_->step(Outcome{});
    EXPECT_TRUE(reaches({false, 1, status_done, false}));
    EXPECT_EQ(work_->calls, 1);
}

TEST_F(JobRunner, FailureKeepsTheProgressAndShowsTheText) {
    ASSERT_EQ(start_job(shared_, services_, request_for(stick)), Outcome{});
    work_->step(Event{backend::Progress{0.3f}});
    work_->step(fail("写入失败（已写入 0 字节）: No space left on device (os error 28)"));
    EXPECT_TRUE(reaches(
        {false, 0.3f, "写入失败（已写入 0 字节）: No space left on device (os error 28)", true}));
}

TEST_F(JobRunner, WorkThatEndsAbnormallyEndsTheJob) {
    ASSERT_EQ(start_job(shared_, services_, request_for(stick)), Outcome{});
    work_->step(Event{backend::Progress{0.25f}});
    work_->step(Throw{});
    EXPECT_TRUE(reaches({false, 0.25f, status_worker_died, true}));
}

TEST_F(JobRunner, JobAfterAFailedOneStartsClean) {
    ASSERT_EQ(start_job(shared_, services_, request_for(stick)), Outcome{});
    work_->step(Event{backend::Progress{0.75f}});
    work_->step(Throw{});
    ASSERT_TRUE(reaches({false, 0.75f, status_worker_died, true}));

    ASSERT_EQ(start_job(shared_, services_, request_for(stick)), Outcome{});
    EXPECT_EQ(job(), (Job{true, 0, status_checking, false}));
    work_->step(Outcome{});
    EXPECT_TRUE(reaches({false, 1, status_done, false}));
    EXPECT_EQ(work_->calls, 2);
}

TEST_F(JobRunner, BusyRefusalLeavesTheRunningJobAlone) {
    ASSERT_EQ(start_job(shared_, services_, request_for(stick)), Outcome{});
    work_->step(Event{backend::Progress{0.4f}});
    ASSERT_TRUE(reaches({true, 0.4f, status_writing, false}));
    const auto threads = testing::thread_count();  // unknown where the system does not say
    const int inventories = inventories_;

    EXPECT_EQ(start_job(shared_, services_, request_for(stick)), fail("正在制作"));

    EXPECT_EQ(inventories_, inventories + 1) << "the refused call still takes an inventory";
    EXPECT_EQ(job(), (Job{true, 0.4f, status_writing, false}));
    if (threads)
        EXPECT_EQ(testing::thread_count(), threads) << "a thread was started for a refused job";
    work_->step(Outcome{});
    EXPECT_TRUE(reaches({false, 1, status_done, false}));
    EXPECT_EQ(work_->calls, 1);
}

TEST_F(JobRunner, ConcurrentStartsAcceptExactlyOne) {
    constexpr int callers = 8;
    for (int round = 0; round < 20; ++round) {
        std::barrier together(callers);
        std::atomic<int> accepted{0};
        std::atomic<int> refused_busy{0};
        std::vector<std::thread> threads;
        threads.reserve(callers);
        for (int i = 0; i < callers; ++i)
            threads.emplace_back([&] {
                together.arrive_and_wait();
                const auto outcome = start_job(shared_, services_, request_for(stick));
                if (outcome)
                    ++accepted;
                else if (outcome.error() == "正在制作")
                    ++refused_busy;
            });
        for (auto& t : threads) t.join();
        ASSERT_EQ(accepted, 1) << "round " << round;
        ASSERT_EQ(refused_busy, callers - 1);
        work_->step(Outcome{});
        ASSERT_TRUE(reaches({false, 1, status_done, false}));
    }
    EXPECT_TRUE(eventually([&] { return work_->calls == 20; }));
}

TEST_F(JobRunner, BrokenJobLockRefusesAndDropsEvents) {
    ASSERT_EQ(start_job(shared_, services_, request_for(stick)), Outcome{});
    try {
        auto locked = shared_.job->lock();  // NOLINT(clang-analyzer-deadcode.DeadStores): held
        throw std::runtime_error("a holder ends abnormally");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(job_status(shared_), fail(text_state_unavailable));
    EXPECT_EQ(start_job(shared_, services_, request_for(stick)), fail(text_state_unavailable));
    work_->step(Event{backend::Progress{0.5f}});
    work_->step(Throw{});
    // The job thread drops everything it cannot apply and lets go of the Job (checked on
    // teardown); the state stays unavailable.
    EXPECT_TRUE(eventually([&] { return shared_.job.use_count() == 1; }));
    EXPECT_EQ(job_status(shared_), fail(text_state_unavailable));
}

// Every refusal of start_job's checks, in the order they are made: the confirmation and image
// before any inventory, then the fresh inventory's disk, then the mode. The argument decoding
// that comes before is the command table's (dispatch_test).
struct RefusalCase {
    const char* label;
    StartJob request;
    Result<std::vector<backend::Disk>> inventory;
    std::string expected;
    int inventories;  // how many inventories the refused call took
};

TEST_F(JobRunner, RefusalsBeforeTheLockLeaveTheJobAndStartNothing) {
    const Result<std::vector<backend::Disk>> attached = std::vector<backend::Disk>{stick};
    const auto with = [](auto change) {
        auto request = request_for(stick);
        change(request);
        return request;
    };
    const RefusalCase cases[] = {
        {"confirmation differs in one character",
         with([](StartJob& r) { r.confirmation = "/dev/disk5"; }), attached, "确认信息无效", 0},
        {"confirmation a prefix of the path",
         with([](StartJob& r) { r.confirmation = "/dev/disk"; }), attached, "确认信息无效", 0},
        {"empty image", with([](StartJob& r) { r.image.clear(); }), attached, "确认信息无效", 0},
        {"empty device path and confirmation", with([](StartJob& r) {
             r.device.path.clear();
             r.confirmation.clear();
         }),
         attached, "确认信息无效", 0},
        {"inventory fails", request_for(stick), fail("diskutil 失败: "), "diskutil 失败: ", 1},
        {"disk gone", with([](StartJob& r) {
             r.device.path = "/dev/disk3";
             r.device.name = "disk3";
             r.confirmation = "/dev/disk3";
         }),
         attached, "目标磁盘状态已改变，请刷新后重试", 1},
        {"disk renamed", with([](StartJob& r) { r.device.name = "disk5"; }), attached,
         "目标磁盘状态已改变，请刷新后重试", 1},
        {"disk one byte smaller", with([](StartJob& r) { r.device.size -= 1; }), attached,
         "目标磁盘状态已改变，请刷新后重试", 1},
        {"disk half the size", with([](StartJob& r) { r.device.size = 8004304896; }), attached,
         "目标磁盘状态已改变，请刷新后重试", 1},
        {"disk mounted since", request_for(stick),
         std::vector<backend::Disk>{{stick.path, stick.name, stick.size, true}},
         "目标磁盘状态已改变，请刷新后重试", 1},
        {"mode in the wrong case", with([](StartJob& r) { r.mode = "Raw"; }), attached,
         "无效制作方式", 1},
        {"mode Windows capitalised", with([](StartJob& r) { r.mode = "Windows"; }), attached,
         "无效制作方式", 1},
        {"mode empty", with([](StartJob& r) { r.mode.clear(); }), attached, "无效制作方式", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        inventory_ = c.inventory;
        const int before = inventories_;
        EXPECT_EQ(start_job(shared_, services_, c.request), fail(c.expected));
        EXPECT_EQ(inventories_ - before, c.inventories);
        EXPECT_EQ(job(), Job{});
    }
    EXPECT_EQ(work_->calls, 0);
}

}  // namespace
}  // namespace vessik::core
