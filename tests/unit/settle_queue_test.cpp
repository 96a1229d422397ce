// The queue that settles copied files while the copy goes on: every file handed over is settled
// and closed before `finish` returns, the first failure is what the copy hears, and files
// really are settled side by side (each settle here waits for another to begin).
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "windows_media/settle_queue.hpp"

namespace vessik::windows_media {
namespace {

struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        if (::pipe(fds) == 0) read = fds[0], write = fds[1];
    }
    ~Pipe() { ::close(read); }
    // True once nothing holds the write end any more.
    bool writer_closed() const {
        char byte;
        return ::read(read, &byte, 1) == 0;
    }
};

TEST(SettleQueue, EveryFileIsSettledAndClosedBeforeTheCopyIsDone) {
    for (const std::size_t threads : {0, 1, 4}) {
        SCOPED_TRACE(threads);
        std::vector<Pipe> files(40);
        std::mutex mutex;
        std::set<int> settled;
        const SettleFile settle = [&](int fd) -> std::expected<void, int> {
            const std::lock_guard lock(mutex);
            settled.insert(fd);
            return {};
        };
        SettleQueue queue(settle, threads, 3);
        std::set<int> handed;
        for (auto& file : files) {
            handed.insert(file.write);
            EXPECT_TRUE(queue.hand_over(file.write));
        }
        EXPECT_TRUE(queue.finish());
        EXPECT_EQ(settled, handed);
        for (const auto& file : files) EXPECT_TRUE(file.writer_closed());
    }
}

TEST(SettleQueue, TheFirstFailureIsHeardAndTheRestAreClosedUnsettled) {
    std::vector<Pipe> files(20);
    std::atomic<int> calls = 0;
    const SettleFile settle = [&](int) -> std::expected<void, int> {
        return ++calls == 1 ? std::unexpected(EIO) : std::expected<void, int>{};
    };
    SettleQueue queue(settle, 2, 2);
    std::expected<void, int> heard;
    for (auto& file : files)
        if (heard)
            heard = queue.hand_over(file.write);
        else
            ::close(file.write);  // the copy stops at the first failure it hears
    EXPECT_EQ(queue.finish(), std::unexpected(EIO));
    EXPECT_EQ(queue.finish(), std::unexpected(EIO)) << "the failure stays";
    EXPECT_FALSE(heard) << "a hand-over after the failure reports it";
    for (const auto& file : files) EXPECT_TRUE(file.writer_closed());
    // Files taken before the failure was known may have been settled; none after it.
    EXPECT_LE(calls.load(), 3);
}

TEST(SettleQueue, FilesAreSettledSideBySide) {
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0, most = 0;
    const SettleFile settle = [&](int) -> std::expected<void, int> {
        std::unique_lock lock(mutex);
        most = std::max(most, ++inside);
        changed.notify_all();
        // A settle waits for a second to begin: settled one by one, each would wait out the
        // deadline.
        // (By the system clock: a steady-clock wait needs pthread_cond_clockwait, which Apple's
        // C library lacks.)
        changed.wait_until(lock, std::chrono::system_clock::now() + std::chrono::seconds(10),
                           [&] { return most >= 2; });
        --inside;
        return {};
    };
    std::vector<Pipe> files(4);
    SettleQueue queue(settle, 4, 4);
    for (auto& file : files) EXPECT_TRUE(queue.hand_over(file.write));
    EXPECT_TRUE(queue.finish());
    EXPECT_GE(most, 2);
}

TEST(SettleQueue, DroppedUnfinishedItStillClosesEveryFile) {
    std::vector<Pipe> files(10);
    const SettleFile settle = [](int) -> std::expected<void, int> { return {}; };
    {
        SettleQueue queue(settle, 2, 8);
        for (auto& file : files) (void)queue.hand_over(file.write);
    }
    for (const auto& file : files) EXPECT_TRUE(file.writer_closed());
}

}  // namespace
}  // namespace vessik::windows_media
