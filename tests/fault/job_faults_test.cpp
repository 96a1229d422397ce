// The job runner when the system runs out of memory or threads at any point of a job: the job
// must end (done, failed, or the job lock broken, which the page shows), never stay busy for
// good, and the process must go on; a later job must be accepted.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/commands.hpp"
#include "injected_faults.hpp"

namespace vessik::core {
namespace {

using namespace std::chrono_literals;

const backend::Disk disk{"/dev/disk4", "disk4", 16008609792, false};
const std::string long_status = "正在格式化磁盘并复制 Windows 安装文件……";

Services services() {
    return {
        .disks = [] { return Result<std::vector<backend::Disk>>({disk}); },
        .write_image =
            [](std::string, backend::Disk, backend::Mode, backend::EventSender events) {
                events.send(backend::Status{long_status});
                events.send(backend::Progress{0.5f});
                return Outcome{};
            },
        .keep_awake = nullptr,
    };
}

StartJob request() {
    return {"/images/a.iso", {disk.path, disk.name, disk.size}, "raw", disk.path};
}

// How a job ended, once it has: "busy" only when it never did within 20 s (a job that
// cannot end; no timing is measured, the limit only keeps a broken build from hanging).
std::string wait_for_end(const Shared& shared) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            auto job = shared.job->lock();
            if (job.broken()) return "broken";
            if (!job->busy) return "ended";
        }
        std::this_thread::yield();
    }
    return "busy";
}

// The job's record as it stands, or the broken mark.
std::string state(const Shared& shared) {
    auto job = shared.job->lock();
    if (job.broken()) return text_state_unavailable;
    return std::string(job->busy ? "busy " : "") + (job->error ? "error " : "") + job->status;
}

// One job with the `n`-th allocation (or thread creation) from its start failing.
struct Faulty {
    Shared shared;
    std::string start;  // "ok", start_job's text, or "threw"
    std::string end;
    bool fired = false;  // the armed fault happened
};

template <class Arm>
Faulty run_faulty(const Services& work, Arm arm) {
    Faulty run;
    const auto req = request();
    arm();
    try {
        auto started = start_job(run.shared, work, req);
        run.start = started ? "ok" : "refused";
    } catch (const std::bad_alloc&) {
        run.start = "threw";  // before acceptance: the command fails, the Job is untouched
    }
    run.end = wait_for_end(run.shared);
    run.fired = !testing::fault_pending();
    testing::disarm_faults();
    return run;
}

TEST(JobFaults, EveryAllocationOfAJobMayFail) {
    const auto work = services();
    int fired = 0;
    for (long n = 1;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
        auto run = run_faulty(work, [n] { testing::fail_allocation_after(n); });
        ASSERT_NE(run.end, "busy") << "the job never ended: " << state(run.shared);
        if (run.end == "ended") {
            const auto now = state(run.shared);
            EXPECT_TRUE(now == status_done || now == std::string("error ") + status_worker_died ||
                        (run.start != "ok" && now == status_startup))
                << now;
        }
        if (!run.fired) break;  // the whole job ran without reaching the n-th allocation
        ++fired;
        ASSERT_LT(n, 10000);
    }
    EXPECT_GT(fired, 5);
    // After all that, a job runs as usual.
    Shared shared;
    ASSERT_TRUE(start_job(shared, work, request()));
    EXPECT_EQ(wait_for_end(shared), "ended");
    EXPECT_EQ(state(shared), status_done);
}

TEST(JobFaults, NoThreadForTheJobOrItsWorkerEndsTheJobAsFailed) {
    const auto work = services();
    for (int n : {1, 2}) {
        SCOPED_TRACE(n == 1 ? "no job thread" : "no worker thread");
        auto run = run_faulty(work, [n] { testing::fail_thread_creation_after(n); });
        EXPECT_EQ(run.end, "ended");
        EXPECT_EQ(state(run.shared), std::string("error ") + status_worker_died);
        EXPECT_EQ(run.start, n == 1 ? "refused" : "ok");
        // The Job is free again: the next job is accepted and runs.
        ASSERT_TRUE(start_job(run.shared, work, request()));
        EXPECT_EQ(wait_for_end(run.shared), "ended");
        EXPECT_EQ(state(run.shared), status_done);
    }
}

}  // namespace
}  // namespace vessik::core
