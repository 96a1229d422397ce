#include "windows_media/settle_queue.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vessik::windows_media {
namespace {

// Settles `fd` (unless told not to) and closes it; the errno of the first failing call.
std::expected<void, int> settle_and_close(const SettleFile& settle, int fd, bool settling) {
    auto settled = settling && settle ? settle(fd) : std::expected<void, int>{};
    const int closed = ::close(fd);
    const int close_error = errno;
    if (!settled) return settled;
    if (closed != 0 && close_error != EINTR) return std::unexpected(close_error);
    return {};
}

}  // namespace

SettleQueue::SettleQueue(const SettleFile& settle, std::size_t threads, std::size_t most_waiting)
    : settle_(settle), most_waiting_(most_waiting == 0 ? 1 : most_waiting) {
    threads_.reserve(threads);
    // With fewer threads (none: the files are settled as they are handed over) the copy is
    // only slower.
    try {
        for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
    }
}

SettleQueue::~SettleQueue() {
    {
        const std::lock_guard lock(mutex_);
        ending_ = true;
    }
    work_or_end_.notify_all();
    threads_.clear();  // joins; the threads empty the queue before they end
}

std::expected<void, int> SettleQueue::failure() const {
    if (first_error_ != 0) return std::unexpected(first_error_);
    return {};
}

std::expected<void, int> SettleQueue::hand_over(int fd) {
    if (threads_.empty()) {
        auto done = settle_and_close(settle_, fd, true);
        const std::lock_guard lock(mutex_);
        if (!done && first_error_ == 0) first_error_ = done.error();
        return failure();
    }
    std::unique_lock lock(mutex_);
    room_or_idle_.wait(lock, [this] { return waiting_.size() < most_waiting_; });
    waiting_.push_back(fd);
    work_or_end_.notify_one();
    return failure();
}

std::expected<void, int> SettleQueue::finish() {
    std::unique_lock lock(mutex_);
    room_or_idle_.wait(lock, [this] { return waiting_.empty() && settling_ == 0; });
    return failure();
}

void SettleQueue::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_or_end_.wait(lock, [this] { return ending_ || !waiting_.empty(); });
        if (waiting_.empty()) return;  // ending, and nothing left
        const int fd = waiting_.front();
        waiting_.pop_front();
        ++settling_;
        // After a failure the job has failed: the rest only need closing.
        const bool settling = first_error_ == 0;
        lock.unlock();
        room_or_idle_.notify_all();
        const auto done = settle_and_close(settle_, fd, settling);
        lock.lock();
        --settling_;
        if (!done && first_error_ == 0) first_error_ = done.error();
        room_or_idle_.notify_all();
    }
}

}  // namespace vessik::windows_media
