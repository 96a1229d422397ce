// The time left on the progress line follows the speed of the last seconds: a stick that took
// its first megabytes into a fast cache and then slowed down must not be promised the early
// speed for the rest.
#include "cli/time_left.hpp"

#include <gtest/gtest.h>

namespace vessik::cli {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
constexpr double mb = 1e6;

TEST(TimeLeft, FollowsTheRateOfTheLastSecondsNotTheAverage) {
    const TimeLeft::Clock::time_point start{};
    TimeLeft window(seconds(5));
    // 100 MB in the first second, then 10 MB a second for nine seconds: 190 MB of 1000.
    window.add(start, 0);
    window.add(start + seconds(1), 100 * mb);
    for (int s = 2; s <= 10; ++s) window.add(start + seconds(s), (100 + 10 * (s - 1)) * mb);
    ASSERT_TRUE(window.rate());
    EXPECT_DOUBLE_EQ(*window.rate(), 10 * mb);
    // 810 MB at 10 MB/s; the average since the start (19 MB/s) would say 43 s.
    EXPECT_EQ(window.left(1000 * mb), seconds(81));
    // Done is done, however far the counts went.
    EXPECT_EQ(window.left(190 * mb), seconds(0));
    EXPECT_EQ(window.left(100 * mb), seconds(0));
}

TEST(TimeLeft, NoEstimateWithoutASecondOfProgress) {
    const TimeLeft::Clock::time_point start{};
    const struct {
        const char* what;
        std::vector<std::pair<milliseconds, double>> samples;
    } cases[] = {
        {"nothing yet", {}},
        {"one sample", {{milliseconds(0), 0}}},
        {"under a second", {{milliseconds(0), 0}, {milliseconds(900), 50 * mb}}},
        {"standing still", {{milliseconds(0), 5 * mb}, {milliseconds(7000), 5 * mb}}},
    };
    for (const auto& c : cases) {
        TimeLeft window;
        for (const auto& [at, done] : c.samples) window.add(start + at, done);
        EXPECT_FALSE(window.rate()) << c.what;
        EXPECT_FALSE(window.left(100 * mb)) << c.what;
    }
    // A new phase starts from nothing.
    TimeLeft window;
    window.add(start, 0);
    window.add(start + seconds(2), 20 * mb);
    ASSERT_TRUE(window.left(100 * mb));
    window.reset();
    window.add(start + seconds(3), 0);
    EXPECT_FALSE(window.left(100 * mb));
}

TEST(TimeLeft, ClockText) {
    const std::pair<int, const char*> cases[] = {
        {0, "0:00"},       {9, "0:09"},       {247, "4:07"},        {3599, "59:59"},
        {3600, "1:00:00"}, {3909, "1:05:09"}, {360000, "100:00:00"}};
    for (const auto& [s, text] : cases) EXPECT_EQ(clock_text(seconds(s)), text);
}

}  // namespace
}  // namespace vessik::cli
