// The one shared Job: its start-up values, its JSON form (progress as the shortest text of the
// 32-bit value), and the job lock's broken mark as job_status and the close guard see it.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/commands.hpp"
#include "core/dispatch.hpp"
#include "core/job.hpp"

namespace vessik::core {
namespace {

TEST(SharedJob, StartsIdleWithThePromptToChoose) {
    const Shared shared;
    EXPECT_EQ(
        job_status(shared),
        std::string(
            R"({"busy":false,"progress":0,"status":"请选择镜像和目标设备。","error":false})"));
    EXPECT_TRUE(may_close(shared));
}

TEST(SharedJob, ProgressIsTheShortestTextOfTheFloat) {
    const struct {
        float value;
        const char* text;
    } cases[] = {
        {0.0f, "0"},
        {0.1f, "0.1"},
        {1.0f / 3.0f, "0.33333334"},
        {1.0f, "1"},
        {0.5f, "0.5"},
        {1e-7f, "1e-07"},
        {1.5f, "1.5"},  // stored as it comes, not clamped
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto text = float_json(c.value);
        EXPECT_EQ(text, c.text);
        if (std::isfinite(c.value)) {
            // A JSON number that reads back as the very same 32-bit value.
            EXPECT_TRUE(nlohmann::json::parse(text).is_number());
            // strtof, not from_chars: libc++ has no floating-point from_chars.
            char* end = nullptr;
            const float back = std::strtof(text.c_str(), &end);
            EXPECT_EQ(end, text.c_str() + text.size());
            EXPECT_EQ(back, c.value);
        }
    }
}

#ifdef __GLIBCXX__
// Where the C++ library formats floats itself (libstdc++; Apple's only from macOS 13.3, older
// than the app supports), the text is the one std::to_chars gives: every step of a progress
// bar, and values spread over the whole range of the type, powers of two (where the gap to
// the next float below is half the one above) included.
TEST(SharedJob, ProgressTextIsToCharsShortestForm) {
    std::vector<float> values{-0.0f,
                              std::numeric_limits<float>::min(),
                              std::numeric_limits<float>::max(),
                              std::numeric_limits<float>::denorm_min(),
                              1e-5f,
                              123456789.0f};
    for (int step = 0; step <= 100'000; ++step) values.push_back(static_cast<float>(step) / 1e5f);
    for (int power = -149; power <= 127; ++power) {
        const float two = std::ldexp(1.0f, power);
        values.insert(values.end(), {two, std::nextafter(two, 0.0f), -two});
    }
    for (std::uint32_t bits = 1; bits < 0x7f800000u; bits += 0x00012345u)
        values.push_back(std::bit_cast<float>(bits));
    for (const float value : values) {
        char buffer[64];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
        ASSERT_EQ(float_json(value), std::string(buffer, end))
            << std::bit_cast<std::uint32_t>(value);
    }
}
#endif

TEST(SharedJob, JsonHasTheFourMembersInOrder) {
    const Job job{.busy = true, .progress = 0.3f, .status = "a \"quoted\"\nline", .error = true};
    EXPECT_EQ(job_json(job),
              R"({"busy":true,"progress":0.3,"status":"a \"quoted\"\nline","error":true})");
    const Job lost{.busy = false,
                   .progress = std::numeric_limits<float>::quiet_NaN(),
                   .status = "",
                   .error = false};
    EXPECT_EQ(job_json(lost), R"({"busy":false,"progress":null,"status":"","error":false})");
}

// A failure text may quote bytes from outside that are not UTF-8; job_status must still answer.
TEST(SharedJob, StatusThatIsNotUtf8IsAnsweredWithReplacements) {
    const Job job{.busy = false, .progress = 0, .status = "last read: '\xFF'", .error = true};
    EXPECT_EQ(job_json(job), R"({"busy":false,"progress":0,"status":"last read: ')"
                             "\xEF\xBF\xBD"
                             R"('","error":true})");
}

TEST(SharedJob, CloseIsRefusedOnlyWhileBusy) {
    const Shared shared;
    shared.job->lock()->busy = true;
    EXPECT_FALSE(may_close(shared));
    shared.job->lock()->busy = false;
    EXPECT_TRUE(may_close(shared));
}

// A holder that leaves by an exception breaks the lock for good: job_status fails from then on
// and the window may not close, even with the job idle.
TEST(SharedJob, BrokenLockFailsJobStatusAndKeepsTheWindowOpen) {
    const Shared shared;
    {
        auto job = shared.job->lock();  // released normally: not broken
        job->status = "x";
    }
    EXPECT_TRUE(job_status(shared));
    try {
        auto job = shared.job->lock();
        job->progress = 0.5f;
        throw std::runtime_error("holder dies");
    } catch (const std::runtime_error&) {
    }
    for (int call = 0; call < 2; ++call) {
        EXPECT_EQ(job_status(shared), fail("任务状态不可用"));
        EXPECT_FALSE(may_close(shared));
    }
    EXPECT_TRUE(shared.job->lock().broken());
}

// An exception already in flight when the lock is taken is not the holder's own failure.
TEST(SharedJob, LockTakenDuringUnwindingIsNotBroken) {
    const Shared shared;
    struct TakesLockOnUnwind {
        const Shared& shared;
        ~TakesLockOnUnwind() { shared.job->lock()->status = "cleanup"; }
    };
    try {
        TakesLockOnUnwind cleanup{shared};  // NOLINT(clang-analyzer-deadcode.DeadStores)
        throw std::runtime_error("unrelated");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(shared.job->lock().broken());
    EXPECT_TRUE(job_status(shared));
}

}  // namespace
}  // namespace vessik::core
