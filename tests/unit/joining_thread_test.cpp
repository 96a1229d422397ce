// The joining thread the job runner relies on: whichever way its owner lets it go (end of
// scope, an exception, a new thread assigned over it), the work has finished by then, and a
// thread that is still joinable is never dropped (that would end the process).
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "backend/util/joining_thread.hpp"

namespace vessik::backend {
namespace {

TEST(JoiningThread, WorkHasFinishedWhenTheOwnerLetsGo) {
    std::atomic<int> finished{0};
    const auto work = [&finished] { finished.fetch_add(1); };

    { JoiningThread thread(work); }
    EXPECT_EQ(finished.load(), 1) << "end of scope";

    try {
        JoiningThread thread(work);
        throw std::runtime_error("leaving early");
    } catch (const std::runtime_error&) {
        EXPECT_EQ(finished.load(), 2) << "unwinding";
    }

    JoiningThread thread(work);
    thread = JoiningThread(work);
    EXPECT_GE(finished.load(), 3) << "the replaced thread was joined";
    thread.join();
    EXPECT_FALSE(thread.joinable());
    EXPECT_EQ(finished.load(), 4);

    JoiningThread empty;
    empty = JoiningThread(work);  // nothing to join before taking over
    empty.join();
    EXPECT_EQ(finished.load(), 5);
}

}  // namespace
}  // namespace vessik::backend
